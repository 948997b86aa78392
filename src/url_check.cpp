/*
 * Entry points of the url-check commands: each writes the one error line "not yet", and checkURLs
 * hands each URL in turn to checkURL.
 */
#include "commands.hpp"

namespace orvane {
void checkSavedURL(ProcessCommandContext& ctx) { ctx.errors("not yet"); }
void checkURLs(ProcessCommandContext& ctx, const std::vector<std::string>& urls) {
    // One error line per URL; an empty list writes nothing.
    for (const auto& u : urls) checkURL(ctx, u);
}
void checkURL(ProcessCommandContext& ctx, const std::string&) { ctx.errors("not yet"); }
void addURL(ProcessCommandContext& ctx, const std::vector<std::string>&) { ctx.errors("not yet"); }
void addK8sURLs(ProcessCommandContext& ctx) { ctx.errors("not yet"); }
void removeURL(ProcessCommandContext& ctx, const std::vector<std::string>&) { ctx.errors("not yet"); }
void listURL(ProcessCommandContext& ctx) { ctx.errors("not yet"); }
}  // namespace orvane
