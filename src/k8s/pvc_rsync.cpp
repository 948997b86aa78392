// The PVC copy is built in its own change; until then the command says so and fails.
#include "commands.hpp"

namespace orvane {

void rsyncPVC(ProcessCommandContext& ctx, const std::string&, const std::string&, const std::string&,
              const std::string&) {
    ctx.errors("this command is not available in this build");
}

}  // namespace orvane
