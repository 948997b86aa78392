#pragma once
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/command_table.hpp"
#include "commands/command_context.hpp"

namespace orvane {

// A command line that fits a command: the command and the words it is given.
struct CommandCall {
    const CommandSpec* command;
    Operands operands;  // a view into the parsed words
};

// A command line that fits no command: the usage text of its group, or the full usage text (no group)
// when its first word begins no command.
struct UsageCall {
    std::optional<UsageGroup> group;
};

// Chooses the command of a command line (the argument words after the program's name), or the usage text
// to write instead. Keywords are whole words, compared byte for byte. Pure: nothing runs and nothing is
// written.
std::variant<CommandCall, UsageCall> parse(std::span<const CommandSpec> table, std::span<const std::string> words);

// Runs the command of the context's restArgs, or writes the usage text to the error sink.
void processCommand(ProcessCommandContext& ctx);

// The usage printers: each writes its lines to the error sink, one line a call.
void printHelpMain(ProcessCommandContext& ctx);
void printHelpIPFS(ProcessCommandContext& ctx);
void printHelpK8s(ProcessCommandContext& ctx);
void printHelpUrlCheck(ProcessCommandContext& ctx);
void printHelpOther(ProcessCommandContext& ctx);

}  // namespace orvane
