#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_context.hpp"

namespace orvane {

// The groups of the usage text, in the order the full usage text lists them. A command line that begins
// with the first keyword of a group's commands and fits none of the commands gets that group's usage.
enum class UsageGroup { Ipfs, K8s, UrlCheck, Other };

// How many words a command takes after its keywords.
enum class Arity {
    Exact,         // exactly its operands
    AtLeast,       // its operands, then any further words, which are ignored
    List,          // its last operand is every further word, at least one
    OptionalList,  // the same, but there may be none
};

// The words after a command's keywords that the command is given: its operands in order (for a list, every
// word of the list).
using Operands = std::span<const std::string>;
using CommandHandler = void (*)(ProcessCommandContext& ctx, Operands operands);

// One command of the command line: the parser, the usage text and the checks of the documentation and the
// shell completions all read this description.
struct CommandSpec {
    UsageGroup group;
    std::vector<std::string_view> keywords;
    std::vector<std::string_view> operands;  // their names, shown as <name> in the usage line
    Arity arity;
    CommandHandler handler;
};

// Every command, in the order of the usage text; where two commands fit one command line, the earlier one
// runs. A list operand never begins with a word that continues the keywords of another command: "url-check
// add" alone is no list of one URL "add".
std::span<const CommandSpec> commandTable();

// The command's line of the usage text, such as "orvane ipfs key generate <name>".
std::string usageLine(const CommandSpec& command);

// The usage lines of one group, in table order.
std::vector<std::string> usageLines(std::span<const CommandSpec> table, UsageGroup group);

// The text `version` writes: the build's version text, or "No version" when the build has none.
std::string versionLine(std::string_view versionText);

}  // namespace orvane
