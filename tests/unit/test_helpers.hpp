#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "commands/command_context.hpp"

namespace orvane::testing {

// A run context whose sinks record their lines instead of writing them.
struct RecordingContext {
    ProcessCommandContext ctx;
    std::vector<std::string> messages;
    std::vector<std::string> errors;
    std::vector<std::string> args;

    explicit RecordingContext(std::vector<std::string> words = {}) {
        ctx.allArgs.push_back("orvane");
        for (auto& w : words) ctx.allArgs.push_back(w);
        ctx.restArgs = std::span<const std::string>(ctx.allArgs).subspan(1);
        ctx.messages = [this](const std::string& m) { messages.push_back(m); };
        ctx.errors = [this](const std::string& m) { errors.push_back(m); };
    }
};

}  // namespace orvane::testing
