#pragma once
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_context.hpp"

namespace orvane::testing {

// A new folder of its own under the system's temporary folder (a unique name, so concurrent runs never
// meet), removed with everything in it at the end of the test.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "orvane-test") {
#ifdef _WIN32
        // No mkdtemp on Windows: a random name, taken only when the folder did not exist yet.
        std::random_device rd;
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rd()));
            if (std::filesystem::create_directory(candidate)) path = candidate;
        }
        if (path.empty()) throw std::runtime_error("cannot make a temporary folder for " + prefix);
#else
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + " failed");
        path = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string str() const { return path.string(); }
};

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
