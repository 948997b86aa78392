// Test driver of the port forward: builds the cluster connection settings from its arguments, starts
// the forward as the tool does, and keeps it running until it ends. Commands on standard input:
// "expect-loss" (a later loss is not reported) and "stop" (end the forward quietly and exit).
//
//   portforward_driver --server URL --namespace NS --pod POD --local-port N --remote-port N
//                      [--ca FILE] [--token T] [--username U --password P] [--insecure]
// Exit status 1 when anything was written to the error sink.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "commands/command_context.hpp"
#include "base/terminal_lines.hpp"
#include "base/file_io.hpp"
#include "base/unique_fd.hpp"
#include "portforward/forwarder.hpp"
#include "net/curl_handles.hpp"

int main(int argc, char** argv) {
    using namespace orvane;
    initCurlGlobal();
    std::map<std::string, std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--insecure") {
            args[a] = "1";
        } else if (i + 1 < argc) {
            args[a] = argv[++i];
        }
    }
    static std::atomic<bool> hadErrors{false};
    ProcessCommandContext ctx;
    ctx.messages = makeMessageSink();
    ctx.errors = makeErrorSink(hadErrors);

    ClusterConnection config;
    config.server = args["--server"];
    if (args.count("--ca")) {
        auto ca = readWholeFile(args["--ca"]);
        if (!ca) {
            ctx.errors("cannot read " + args["--ca"]);
            return 1;
        }
        config.caData = *ca;
    }
    config.bearerToken = args["--token"];
    config.username = args["--username"];
    config.password = args["--password"];
    config.insecureSkipTlsVerify = args.count("--insecure") > 0;

    auto forward = portForward({ctx.messages, ctx.errors}, config, args["--namespace"], args["--pod"],
                               std::stoi(args["--local-port"]), std::stoi(args["--remote-port"]));
    if (!forward) {
        ctx.errors("Failed to forward port: " + forward.error());
        return 1;
    }

    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    UniqueFd endedRead(pipeFds[0]);
    UniqueFd endedWrite(pipeFds[1]);
    std::thread waiter([&] {
        forward->wait();
        char b = 1;
        (void)!::write(endedWrite.get(), &b, 1);
    });
    bool stdinOpen = true;
    std::string line;
    for (;;) {
        pollfd fds[2] = {{endedRead.get(), POLLIN, 0}, {0, static_cast<short>(stdinOpen ? POLLIN : 0), 0}};
        if (::poll(fds, stdinOpen ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents) {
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
                if (cmd == "expect-loss") forward->expectLoss();
                if (cmd == "stop") forward->stop();
                std::printf("done %s\n", cmd.c_str());  // tells the test the command has taken effect
                std::fflush(stdout);
            }
        }
    }
    waiter.join();
    return hadErrors.load() ? 1 : 0;
}
