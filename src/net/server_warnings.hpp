#pragma once
// The warnings a server sends in Warning headers (`<code> <agent> "<text>"`, optionally followed by a
// quoted date; several per header, comma-separated), shown once per distinct text per run.
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sink.hpp"

namespace orvane {

struct ServerWarning {
    int code = 0;
    std::string agent;
    std::string text;
};

// The warnings of one header value, in order; parsing stops at the first one that is not well formed.
std::vector<ServerWarning> parseWarningHeader(std::string_view value);

// Writes "Warning: <text>" for each warning of code 299 with a text, the first time the text comes.
class WarningPrinter {
public:
    explicit WarningPrinter(Sink out) : out_(std::move(out)) {}
    void showHeader(std::string_view value);

private:
    Sink out_;
    std::mutex mutex_;
    std::set<std::string> shown_;
};

// The run's printer, which writes to standard error beside the tool's own lines (not through the sinks:
// a warning does not change the exit status).
WarningPrinter& serverWarnings();

}  // namespace orvane
