#include <atomic>
#include <cstdlib>

#include "app/command_parser.hpp"
#include "commands/command_context.hpp"
#include "base/terminal_lines.hpp"
#include "base/file_io.hpp"
#include "base/interrupts.hpp"
#include "base/paths.hpp"
#include "base/sys/sockets.hpp"
#include "base/sys/system.hpp"
#include "base/sys/terminal.hpp"
#include "app/settings.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    // Before anything is opened: a closed standard descriptor would otherwise be taken by the first file or
    // socket, and the lines meant for standard error would go there.
    ensureStandardDescriptorsOpen();
    // Before any other thread exists, so that every thread keeps the ending signals blocked.
    startInterruptHandling();
    sys::prepareConsole();
    sys::startSockets();
    const std::string homeDir = userHomeDir();
    Settings settings = resolveSettings(processEnv, homeDir, readNodeAddressFile);

    // Static, never destroyed: a background task (the port forward) keeps copies of the sinks, and the error
    // sink refers to hadErrors, while main ends. The process leaves through _Exit, so both stay valid up to
    // the last line any thread writes.
    static std::atomic<bool> hadErrors{false};
    static ProcessCommandContext ctx;
    ctx.configDirectory = settings.configDirectory;
    ctx.ipfsApi = settings.ipfsApi;
    ctx.ipfsGateway = settings.ipfsGateway;
    ctx.kubeConfigFile = settings.kubeConfigFile;
    ctx.homeDir = settings.homeDir;
    ctx.pvcRsyncImage = settings.pvcRsyncImage;
    ctx.portForwardWebSockets = settings.portForwardWebSockets;
    ctx.ingressPageSize = settings.ingressPageSize;
    ctx.allArgs = sys::programArguments(argc, argv);
    ctx.restArgs = std::span<const std::string>(ctx.allArgs);
    if (!ctx.restArgs.empty()) ctx.restArgs = ctx.restArgs.subspan(1);
    ctx.messages = makeMessageSink();
    ctx.errors = makeErrorSink(hadErrors);

    processCommand(ctx);

    // Background tasks (the port forward) may still run: leave without running static destructors.
    clearStatusLine();
    sys::restoreConsole();
    std::_Exit(hadErrors.load() ? 1 : 0);
}
