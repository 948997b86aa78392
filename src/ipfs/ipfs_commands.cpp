// The ipfs family is built in its own change; until then each command says so and fails.
#include "commands.hpp"

namespace orvane {

namespace {
void notBuilt(ProcessCommandContext& ctx) { ctx.errors("this command is not available in this build"); }
}  // namespace

std::string keyIdText(const KeyRecord&) { return ""; }
std::string keyPathText(const KeyRecord&) { return ""; }
void ipfsKeyList(ProcessCommandContext& ctx) { notBuilt(ctx); }
std::optional<KeyRecord> ipfsKeyGenerate(ProcessCommandContext& ctx, const std::string&) {
    notBuilt(ctx);
    return std::nullopt;
}
void ipfsPublishSaved(ProcessCommandContext& ctx) { notBuilt(ctx); }
void ipfsPublish(ProcessCommandContext& ctx, const std::string&, const std::string&) { notBuilt(ctx); }
void ipfsPublishAdd(ProcessCommandContext& ctx, const std::string&, const std::string&, const std::string&) {
    notBuilt(ctx);
}

}  // namespace orvane
