#pragma once
#include <atomic>
#include <functional>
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

// Writes msg and a line feed to standard error as one whole line, even when several threads write.
void writeLineToStderr(const std::string& msg);

// For a process about to end: takes the line lock for good, so that no line is cut or started any more,
// then writes lastLine (when not empty) as one last whole line.
void holdStderrForExit(const std::string& lastLine);

// The two sinks of a run. The error sink sets hadErrors before it writes.
Sink makeMessageSink();
Sink makeErrorSink(std::atomic<bool>& hadErrors);

}  // namespace orvane
