#pragma once
// Helpers shared by the fuzz targets: splitting one input into several fields, and a loopback HTTP peer
// that answers each connection with bytes taken from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::fuzz {

// Stops the run with a message when a property the target checks does not hold; libFuzzer keeps the input.
#define ORVANE_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// A new empty folder for the files a target writes, in memory when /dev/shm is there (files on disk make
// a target a hundred times slower); removed when the run ends normally.
inline std::string makeScratchDir(const char* name) {
    std::string tmpl = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/orvane-fuzz-" + name +
                       "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("scratch folder");
        std::abort();
    }
    static std::vector<std::string> made;
    if (made.empty()) {
        std::atexit([] {
            std::error_code ec;
            for (const auto& dir : made) std::filesystem::remove_all(dir, ec);
        });
    }
    made.push_back(tmpl);
    return tmpl;
}

// Removes every proxy variable, so that a target's requests go straight to its loopback peer.
inline void clearProxyEnvironment() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
        ::unsetenv(name);
    }
}

// A TCP peer on 127.0.0.1 that answers the n-th connection of a round with the n-th answer of the round
// (an empty answer when there are fewer), after reading the request head, then closes the connection.
// One thread serves the connections one after another.
class LoopbackPeer {
public:
    LoopbackPeer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_, 64) != 0) {
            std::perror("loopback peer");
            std::abort();
        }
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();  // lives as long as the process
    }

    int port() const { return port_; }

    // Sets the answers of the next round of connections.
    void setAnswers(std::vector<std::string> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = std::move(answers);
        next_ = 0;
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ < answers_.size()) answer = answers_[next_];
                ++next_;
            }
            readHead(fd);
            size_t sent = 0;
            while (sent < answer.size()) {
                ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    // Reads up to the end of the request head (the requests of the targets carry no body); gives up after
    // a second without bytes.
    static void readHead(int fd) {
        std::string buf;
        char tmp[4096];
        while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < (1u << 20)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return;
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            buf.append(tmp, static_cast<size_t>(n));
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> answers_;
    size_t next_ = 0;
};

}  // namespace orvane::fuzz
