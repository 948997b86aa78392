/*
 * Checks URLs by their status code and keeps the saved URL list in the state folder's URL config.
 * Each check sends one fetch per URL, in list order, and writes one [OK] or [ERROR] line to the
 * message sink, so a failing URL never reaches the error sink. The overloads without a fetch pass
 * httpGetStatus. Adding and removing rewrite the saved list inside updateStateFile.
 */
#include "commands/url_check/url_check.hpp"

#include <fmt/format.h>

#include "base/list_utils.hpp"
#include "net/http_get.hpp"
#include "state/state_files.hpp"

namespace orvane {

// Redirect codes pass too: a 302 gives the [OK] line, while a 404 gives the "Status code" line.
const std::vector<long> OK_STATUSES = {200, 301, 302, 307, 308};

void checkURL(ProcessCommandContext& ctx, const std::string& url, const UrlStatusFetch& fetch) {
    auto status = fetch(url);
    if (!status) {
        ctx.messages(fmt::format("[ERROR] {} - {}", url, status.error()));
        return;
    }
    if (contains(OK_STATUSES, *status)) {
        ctx.messages(fmt::format("[OK] {}", url));
    } else {
        ctx.messages(fmt::format("[ERROR] {} - Status code: {}", url, *status));
    }
}

void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls, const UrlStatusFetch& fetch) {
    for (const std::string& url : urls) checkURL(ctx, url, fetch);
}

void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls) {
    checkURLs(ctx, urls, httpGetStatus);
}

void checkSavedURL(ProcessCommandContext& ctx, const UrlStatusFetch& fetch) {
    auto config = loadOrCreateUrlConfig(ctx.stateFolder());
    // A config that could not be loaded means no check and no line from here.
    if (!config) return;
    if (config->URLs) checkURLs(ctx, *config->URLs, fetch);
}

void checkSavedURL(ProcessCommandContext& ctx) { checkSavedURL(ctx, httpGetStatus); }

void listURL(ProcessCommandContext& ctx) {
    auto config = loadOrCreateUrlConfig(ctx.stateFolder());
    if (!config || !config->URLs) return;
    for (const std::string& url : *config->URLs) ctx.messages(url);
}

void addURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls) {
    updateStateFile(ctx.stateFolder(), [&](URLConfig& config) {
        // An absent list stays absent when there is nothing to add (the cluster may give no URLs).
        if (config.URLs || !urls.empty()) {
            config.URLs = addNotPresent(config.URLs.value_or(std::vector<std::string>{}), urls);
        }
    });
}

void removeURL(ProcessCommandContext& ctx, const std::vector<std::string>& urls) {
    updateStateFile(ctx.stateFolder(), [&](URLConfig& config) {
        // An absent list stays absent: it has nothing to remove.
        if (config.URLs) config.URLs = removeAll(*config.URLs, urls);
    });
}

}  // namespace orvane
