#include "base/sys/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/unique_fd.hpp"
#include "signal_attributes.hpp"

namespace orvane::sys {

static_assert(SIGNAL_HANGUP == SIGHUP && SIGNAL_INTERRUPT == SIGINT && SIGNAL_TERMINATE == SIGTERM);

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

struct SignalState {
    sigset_t handled;         // the signals the waiting thread takes
    sigset_t defaultInChild;  // the signals a child gets with their default action
    UniqueFd signalFd;        // read only with the caller's lock held, so that a queued signal is never half taken
    bool started = false;
};

SignalState& state() {
    static SignalState* s = new SignalState();  // never destroyed: the waiting thread outlives main
    return *s;
}

bool ignoredAtStart(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void startSignalWaiting(std::mutex& lock, SignalHandler onSignal) {
    SignalState& s = state();
    if (s.started) return;
    s.started = true;
    ::sigemptyset(&s.handled);
    ::sigemptyset(&s.defaultInChild);
    for (int sig : ENDING_SIGNALS) {
        // A signal ignored by whoever started the tool (nohup, a background job) stays ignored, for the
        // tool and its children alike.
        if (ignoredAtStart(sig)) continue;
        ::sigaddset(&s.handled, sig);
        ::sigaddset(&s.defaultInChild, sig);
    }
    if (!ignoredAtStart(SIGPIPE)) ::sigaddset(&s.defaultInChild, SIGPIPE);
    // A reader that goes away (standard error piped into "head -1") must not end the tool before it has tidied
    // up: a write to it fails instead, and the lines stop (see TerminalLines). Children get the default back.
    ::signal(SIGPIPE, SIG_IGN);
    ::pthread_sigmask(SIG_BLOCK, &s.handled, nullptr);
    s.signalFd.reset(::signalfd(-1, &s.handled, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s.signalFd) {
        // Without a way to wait for them the signals keep their default action.
        ::pthread_sigmask(SIG_UNBLOCK, &s.handled, nullptr);
        ::sigemptyset(&s.handled);
        return;
    }
    std::thread([&lock, onSignal = std::move(onSignal)] {
        SignalState& st = state();
        for (;;) {
            pollfd p{st.signalFd.get(), POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) continue;
            std::unique_lock held(lock);
            signalfd_siginfo info{};
            if (::read(st.signalFd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            onSignal(held, static_cast<int>(info.ssi_signo));
        }
    }).detach();
}

bool signalQueued() {
    SignalState& s = state();
    // The signal fd is read only under the lock: a signal that is not queued any more has been recorded.
    sigset_t queued;
    ::sigemptyset(&queued);
    ::sigpending(&queued);
    bool coming = false;
    for (int sig : ENDING_SIGNALS) coming = coming || (::sigismember(&s.handled, sig) && ::sigismember(&queued, sig));
    return coming;
}

void endProcessBySignal(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, sig);
    ::pthread_kill(::pthread_self(), sig);  // pending for this thread until it is unblocked below
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(128 + sig);
}

ChildSignalAttributes::ChildSignalAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    SignalState& s = state();
    if (s.started) {
        ::posix_spawnattr_setsigdefault(&attr_, &s.defaultInChild);
    } else {
        sigset_t empty;
        ::sigemptyset(&empty);
        ::posix_spawnattr_setsigdefault(&attr_, &empty);
    }
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignalAttributes::~ChildSignalAttributes() { ::posix_spawnattr_destroy(&attr_); }

}  // namespace orvane::sys
