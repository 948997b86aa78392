// The k8s family is built in its own change; until then each command says so and fails.
#include "commands.hpp"

namespace orvane {

namespace {
void notBuilt(ProcessCommandContext& ctx) { ctx.errors("this command is not available in this build"); }
}  // namespace

void findK8sURLsPrint(ProcessCommandContext& ctx) { notBuilt(ctx); }
std::optional<std::vector<std::string>> findK8sURLs(ProcessCommandContext& ctx) {
    notBuilt(ctx);
    return std::nullopt;
}
void rsyncPVC(ProcessCommandContext& ctx, const std::string&, const std::string&, const std::string&,
              const std::string&) {
    notBuilt(ctx);
}

}  // namespace orvane
