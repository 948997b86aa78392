#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace orvane {

using Sink = std::function<void(const std::string&)>;

// The run context: built once at start-up, handed by reference to every dispatcher and command.
struct ProcessCommandContext {
    std::string configDirectory;
    std::string ipfsApi;
    std::string ipfsGateway;
    std::string kubeConfigFile;
    std::vector<std::string> allArgs;
    std::span<const std::string> restArgs;  // a view into allArgs, narrowed by the dispatchers
    Sink messages;
    Sink errors;
};

// Whole lines on one file descriptor, plus at most one status line that rewrites itself in place (progress of a
// long step). The status line is shown only on a terminal and is erased before the next whole line, so what a
// pipe or a file receives is exactly the whole lines.
class TerminalLines {
public:
    TerminalLines(int fd, bool isTerminal);
    // Writes msg and a line feed as one write, even when several threads write.
    void writeLine(const std::string& msg);
    // Replaces the status line (cut to the terminal's width); does nothing when the fd is not a terminal.
    void setStatus(const std::string& text);
    // Erases the status line if one is shown.
    void clearStatus();

private:
    int fd_;
    bool isTerminal_;
    bool statusShown_ = false;
    std::mutex mutex_;
};

// The lines of standard error (a terminal or not, decided once).
TerminalLines& stderrLines();

// Writes msg and a line feed to standard error as one whole line, even when several threads write.
void writeLineToStderr(const std::string& msg);
// The status line of standard error: see TerminalLines.
void setStatusLine(const std::string& text);
void clearStatusLine();

// The two sinks of a run. The error sink sets hadErrors before it writes.
Sink makeMessageSink();
Sink makeErrorSink(std::atomic<bool>& hadErrors);

}  // namespace orvane
