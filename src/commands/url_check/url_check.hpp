#pragma once
#include <string>
#include <vector>

#include "commands/command_context.hpp"

namespace orvane {

// The status codes that make a URL check pass.
extern const std::vector<long> OK_STATUSES;

void checkSavedURL(ProcessCommandContext& ctx);
void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void checkURL(ProcessCommandContext& ctx, const std::string& url);
// Adds the URLs that the saved list lacks; the cluster's ingress URLs are added through it as well.
void addURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void removeURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls);
void listURL(ProcessCommandContext& ctx);

}  // namespace orvane
