/*
 * Chooses the command that a command line selects from a command table and runs it, or writes
 * usage text instead. parse walks the table in order; for each entry whose keywords begin the
 * words, operandsOf checks the words after them against the entry's arity, and the first fit wins.
 * When nothing fits, the first entry sharing the line's first word picks the usage group.
 * processCommand narrows the context's restArgs to the chosen operands before calling the handler.
 */
#include "app/command_parser.hpp"

#include <algorithm>

namespace orvane {

namespace {

// A line with fewer words than keywords never matches; otherwise the leading words must equal the
// keywords one by one.
bool beginsWith(std::span<const std::string> words, const std::vector<std::string_view>& keywords) {
    if (words.size() < keywords.size()) return false;
    return std::equal(keywords.begin(), keywords.end(), words.begin());
}

// True when word after the command's keywords selects a command with longer keywords.
bool continuesAnotherCommand(std::span<const CommandSpec> table, const CommandSpec& command, const std::string& word) {
    // For "url-check" and the word "add" this is true, because the entry "url-check add" has one
    // keyword more and that keyword is "add".
    return std::any_of(table.begin(), table.end(), [&](const CommandSpec& other) {
        const auto& k = other.keywords;
        return k.size() > command.keywords.size() &&
               std::equal(command.keywords.begin(), command.keywords.end(), k.begin()) &&
               k[command.keywords.size()] == word;
    });
}

// The words the command takes from rest (the words after its keywords), or nothing when they do not fit.
std::optional<Operands> operandsOf(std::span<const CommandSpec> table, const CommandSpec& command, Operands rest) {
    const size_t named = command.operands.size();
    switch (command.arity) {
        case Arity::Exact:
            if (rest.size() != named) return std::nullopt;
            return rest;
        case Arity::AtLeast:
            if (rest.size() < named) return std::nullopt;
            // The words after the named operands are cut off, so the handler sees only its own.
            return rest.first(named);
        case Arity::List:
        case Arity::OptionalList: {
            // OptionalList lets the list operand, which is the last named one, be empty.
            const size_t least = command.arity == Arity::List ? named : named - 1;
            if (rest.size() < least) return std::nullopt;
            // Only the list's first word is tested: for "url-check add k8s" the "url-check" list
            // entry sees "add", rejects the line, and the later "url-check add k8s" entry takes
            // it.
            if (rest.size() >= named && continuesAnotherCommand(table, command, rest[named - 1])) return std::nullopt;
            return rest;
        }
    }
    return std::nullopt;
}

void writeLines(ProcessCommandContext& ctx, UsageGroup group) {
    for (const std::string& line : usageLines(commandTable(), group)) ctx.errors(line);
}

}  // namespace

std::variant<CommandCall, UsageCall> parse(std::span<const CommandSpec> table, std::span<const std::string> words) {
    for (const CommandSpec& command : table) {
        if (!beginsWith(words, command.keywords)) continue;
        if (auto operands = operandsOf(table, command, words.subspan(command.keywords.size()))) {
            return CommandCall{&command, *operands};
        }
    }
    if (!words.empty()) {
        for (const CommandSpec& command : table) {
            // The first entry with that first keyword decides the group; an empty line skips this
            // and gets the full usage.
            if (command.keywords.front() == words.front()) return UsageCall{command.group};
        }
    }
    return UsageCall{std::nullopt};
}

void printHelpIPFS(ProcessCommandContext& ctx) { writeLines(ctx, UsageGroup::Ipfs); }
void printHelpK8s(ProcessCommandContext& ctx) { writeLines(ctx, UsageGroup::K8s); }
void printHelpUrlCheck(ProcessCommandContext& ctx) { writeLines(ctx, UsageGroup::UrlCheck); }
void printHelpOther(ProcessCommandContext& ctx) { writeLines(ctx, UsageGroup::Other); }

void printHelpMain(ProcessCommandContext& ctx) {
    printHelpIPFS(ctx);
    printHelpK8s(ctx);
    printHelpUrlCheck(ctx);
    printHelpOther(ctx);
}

void processCommand(ProcessCommandContext& ctx) {
    auto call = parse(commandTable(), ctx.restArgs);
    if (const auto* usage = std::get_if<UsageCall>(&call)) {
        if (usage->group) return writeLines(ctx, *usage->group);
        return printHelpMain(ctx);
    }
    const auto& [command, operands] = std::get<CommandCall>(call);
    // The context's remaining words are the command's own, as the words of each level are used up.
    ctx.restArgs = operands;
    // The handler gets the same span it was chosen with; it views ctx.allArgs, not a copy.
    command->handler(ctx, operands);
}

}  // namespace orvane
