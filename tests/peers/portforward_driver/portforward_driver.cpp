// Test driver of the port forward: builds the cluster connection settings from its arguments, starts
// the forward as the tool does, and keeps it running until it ends. Commands on standard input:
// "expect-loss" (a later loss is not reported) and "stop" (exit, which ends the forward quietly).
//
//   portforward_driver --server URL --namespace NS --pod POD --local-port N --remote-port N
//                      [--ca FILE] [--token T] [--username U --password P] [--insecure]
// Exit status 1 when anything was written to the error sink.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "base/environment.hpp"
#include "base/file_io.hpp"
#include "base/terminal_lines.hpp"
#include "base/unique_fd.hpp"
#include "net/curl_handles.hpp"
#include "portforward/forwarder.hpp"

namespace {

using namespace orvane;
using Args = std::map<std::string, std::string>;

Args parseArgs(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--insecure") {
            args[a] = "1";
        } else if (i + 1 < argc) {
            args[a] = argv[++i];
        }
    }
    return args;
}

tl::expected<ClusterConnection, std::string> connectionFrom(Args& args) {
    ClusterConnection config;
    config.server = args["--server"];
    if (args.count("--ca")) {
        auto ca = readWholeFile(args["--ca"]);
        if (!ca) return tl::unexpected("cannot read " + args["--ca"]);
        config.caData = *ca;
    }
    config.bearerToken = args["--token"];
    config.username = args["--username"];
    config.password = args["--password"];
    config.insecureSkipTlsVerify = args.count("--insecure") > 0;
    return config;
}

// Whether the forward's port on 127.0.0.1 is free again: a listening socket there keeps another from binding
// it, so the forward has ended (and closed its listeners) when a bind succeeds.
bool portFree(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Runs the commands of one line each from standard input until the forward ends, or until "stop": the
// driver then ends, and with it the forward, as the tool's forward ends with the tool.
void serveCommands(PortForward& forward) {
    bool stdinOpen = true;
    std::string line;
    while (!portFree(forward.localPort())) {
        pollfd in{0, static_cast<short>(stdinOpen ? POLLIN : 0), 0};
        if (::poll(&in, 1, 20) <= 0 || in.revents == 0) continue;
        char buf[256];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            stdinOpen = false;
            continue;
        }
        line.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = line.find('\n')) != std::string::npos) {
            std::string cmd = line.substr(0, eol);
            line.erase(0, eol + 1);
            const bool stop = cmd == "stop";
            if (cmd == "expect-loss" || stop) forward.expectLoss();
            std::printf("done %s\n", cmd.c_str());  // tells the test the command has taken effect
            std::fflush(stdout);
            if (stop) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    initCurlGlobal();
    static std::atomic<bool> hadErrors{false};
    const Sink messages = makeMessageSink();
    const Sink errors = makeErrorSink(hadErrors);
    Args args = parseArgs(argc, argv);
    auto config = connectionFrom(args);
    if (!config) {
        errors(config.error());
        return 1;
    }
    auto forward = portForward({messages, errors}, *config, args["--namespace"], args["--pod"],
                               std::stoi(args["--local-port"]), std::stoi(args["--remote-port"]),
                               {.webSockets = portForwardWebSocketsFrom(processEnv(PORT_FORWARD_WEBSOCKETS_ENV))});
    if (!forward) {
        errors("Failed to forward port: " + forward.error());
        return 1;
    }
    serveCommands(*forward);
    // As the tool does: the forward's task may still be ending on its own thread (its port is free before the
    // thread has gone), so leave without running exit handlers. A normal return would let the leak checker of
    // the sanitizer build look while that thread still holds its TLS library's per-thread state, and report it.
    std::fflush(stdout);
    std::_Exit(hadErrors.load() ? 1 : 0);
}
