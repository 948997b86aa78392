#pragma once
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "commands/command_context.hpp"

namespace orvane {

// The status codes that make a URL check pass.
extern const std::vector<long> OK_STATUSES;

// Sends one GET for a URL and gives the final status code, or the client's error text. The checks take
// the tool's (httpGetStatus) unless given another.
using UrlStatusFetch = std::function<tl::expected<long, std::string>(const std::string& url)>;

void checkSavedURL(ProcessCommandContext& ctx);
void checkSavedURL(ProcessCommandContext& ctx, const UrlStatusFetch& fetch);
void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls, const UrlStatusFetch& fetch);
void checkURL(ProcessCommandContext& ctx, const std::string& url, const UrlStatusFetch& fetch);
// Adds the URLs that the saved list lacks; the cluster's ingress URLs are added through it as well.
void addURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void removeURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void listURL(ProcessCommandContext& ctx);

}  // namespace orvane
