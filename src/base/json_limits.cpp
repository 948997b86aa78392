/*
 * Holds two scanners for the first JSON value in a text, and neither looks past that value.
 * checkJsonDepth only counts bracket depth, stepping over strings, so a too-deep document can be
 * refused cheaply. Scanner checks the value's syntax with an explicit stack instead of recursion
 * and reports failures as a position plus whether the depth limit caused them. For an outermost
 * object it also records each member's raw key and raw value text as views into the input, so the
 * outline is valid only while that text lives.
 */
#include "base/json_limits.hpp"

#include <fmt/format.h>

namespace orvane {

std::string jsonTooDeepText(size_t maxDepth) {
    return fmt::format("the JSON value nests deeper than {} levels", maxDepth);
}

tl::expected<void, std::string> checkJsonDepth(std::string_view text, size_t maxDepth) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        // Before the first container only whitespace and brackets count; a leading scalar or stray
        // text passes this check.
        if (depth == 0 && c != '[' && c != '{' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return {};  // the first value is a scalar (or not JSON): it nests nothing
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // E.g. maxDepth 2: "[[]]" passes, while the third '[' of "[[[" makes depth 3 and
            // fails.
            if (++depth > maxDepth) return tl::unexpected(jsonTooDeepText(maxDepth));
        } else if (c == ']' || c == '}') {
            // Depth back to zero means the first container closed; whatever follows is not
            // examined.
            if (depth == 0 || --depth == 0) return {};  // the first value ends here
        }
    }
    // Text ending inside an unclosed container also passes: only depth is checked here.
    return {};
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
public:
    Scanner(std::string_view text, size_t maxDepth) : t_(text), maxDepth_(maxDepth) {}

    // Leading whitespace is skipped; on failure error_ holds what the last fail() recorded.
    tl::expected<JsonOutline, JsonScanError> run() {
        JsonOutline outline;
        skipSpace();
        if (!value(outline)) return tl::unexpected(error_);
        return outline;
    }

private:
    enum class Open { Array, Object };

    std::string_view t_;
    size_t maxDepth_;
    size_t pos_ = 0;
    JsonScanError error_;

    // The error position is pos_ at the moment of failure; tooDeep is set only by the depth check
    // in value().
    bool fail(bool tooDeep = false) {
        error_ = JsonScanError{tooDeep, pos_};
        return false;
    }
    void skipSpace() {
        while (pos_ < t_.size() && isSpace(t_[pos_])) ++pos_;
    }
    bool at(char c) const { return pos_ < t_.size() && t_[pos_] == c; }

    bool string() {
        // The caller has checked that pos_ is on the quote.
        ++pos_;  // the opening quote
        while (pos_ < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control characters below 0x20 are not allowed inside a string.
            if (c < 0x20) return fail();
            if (c == '\\') {
                if (++pos_ >= t_.size()) return fail();
                const char e = t_[pos_];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k) {
                        if (++pos_ >= t_.size() || !isHex(t_[pos_])) return fail();
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return fail();
                }
            }
            ++pos_;
        }
        // The text ended before the closing quote.
        return fail();
    }

    bool digits() {
        if (pos_ >= t_.size() || !isDigit(t_[pos_])) return fail();
        while (pos_ < t_.size() && isDigit(t_[pos_])) ++pos_;
        return true;
    }

    bool number() {
        if (at('-')) ++pos_;
        // A leading 0 takes no further integer digits: in "012" the number is "0" and "12" is left
        // for the caller.
        if (at('0')) {
            ++pos_;
        } else if (!digits()) {
            return false;
        }
        if (at('.')) {
            // A fraction needs at least one digit, so "1." fails.
            ++pos_;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++pos_;
            if (at('+') || at('-')) ++pos_;
            if (!digits()) return false;
        }
        return true;
    }

    bool literal(std::string_view word) {
        // substr is clamped at the end of the text, so a cut-off "tru" compares unequal and fails.
        if (t_.substr(pos_, word.size()) != word) return fail();
        pos_ += word.size();
        return true;
    }

    // A scalar value at pos_; sets kind.
    bool scalar(JsonOutline::Kind& kind) {
        if (pos_ >= t_.size()) return fail();
        switch (t_[pos_]) {
            case '"': kind = JsonOutline::Kind::String; return string();
            case 't': kind = JsonOutline::Kind::Boolean; return literal("true");
            case 'f': kind = JsonOutline::Kind::Boolean; return literal("false");
            case 'n': kind = JsonOutline::Kind::Null; return literal("null");
            // Any other character is tried as a number; "-" alone or "x" fails in digits().
            default: kind = JsonOutline::Kind::Number; return number();
        }
    }

    // The value at pos_, containers without recursion. Members of the outermost object are recorded.
    bool value(JsonOutline& outline) {
        std::vector<Open> stack;
        size_t memberValueStart = 0;
        std::string_view memberKey;
        // Records a member only when the finished value sits directly in the outermost object,
        // e.g. for {"a": [1,2]} the closing ']' brings the stack back to one and records "a" with
        // the value text "[1,2]".
        auto closeMember = [&] {
            if (stack.size() == 1 && stack.back() == Open::Object) {
                outline.members.push_back({memberKey, t_.substr(memberValueStart, pos_ - memberValueStart)});
            }
        };
        // Reads one value; containers push and the loop below walks their contents.
        bool first = true;
        for (;;) {
            // expecting a value
            skipSpace();
            // Only a value directly inside the outermost object sets the start; values nested
            // deeper leave it alone.
            if (stack.size() == 1 && stack.back() == Open::Object) memberValueStart = pos_;
            if (at('[') || at('{')) {
                const bool object = at('{');
                // The outline's kind comes from the first token only.
                if (first) outline.kind = object ? JsonOutline::Kind::Object : JsonOutline::Kind::Array;
                // The stack may hold at most maxDepth_ containers: with 1, "[]" passes and "[["
                // fails; with 0, any container fails.
                if (stack.size() >= maxDepth_) return fail(true);
                stack.push_back(object ? Open::Object : Open::Array);
                ++pos_;
                skipSpace();
                // An empty container is a finished value at once and goes on to the after-value
                // loop.
                if (at(object ? '}' : ']')) {
                    ++pos_;
                    stack.pop_back();
                    closeMember();
                } else if (object) {
                    // A non-empty object needs its first key and colon before the loop reads the
                    // member's value.
                    if (!key(stack, memberKey)) return false;
                    first = false;
                    continue;
                } else {
                    first = false;
                    continue;
                }
            } else {
                JsonOutline::Kind kind{};
                if (!scalar(kind)) return false;
                if (first) outline.kind = kind;
                closeMember();
            }
            first = false;
            // after a value: close containers or move to the next element
            for (;;) {
                // An empty stack means the first value is complete, even if more text follows it.
                if (stack.empty()) return true;
                skipSpace();
                const bool object = stack.back() == Open::Object;
                // After a comma an object needs another key; in an array the outer loop reads the
                // next element.
                if (at(',')) {
                    ++pos_;
                    if (object && !key(stack, memberKey)) return false;
                    break;
                }
                if (at(object ? '}' : ']')) {
                    ++pos_;
                    stack.pop_back();
                    closeMember();
                    continue;
                }
                // Anything but a comma or the matching close bracket fails, e.g. "[1 2]" fails at
                // the 2.
                return fail();
            }
        }
    }

    // A key and its colon inside the object on top of the stack.
    bool key(const std::vector<Open>& stack, std::string_view& memberKey) {
        skipSpace();
        if (!at('"')) return fail();
        const size_t start = pos_;
        if (!string()) return false;
        // Keys are recorded only for the outermost object, raw with their quotes and escapes.
        if (stack.size() == 1) memberKey = t_.substr(start, pos_ - start);
        skipSpace();
        if (!at(':')) return fail();
        ++pos_;
        return true;
    }
};

}  // namespace

// Each call uses a fresh Scanner, so no position or error carries over between calls.
tl::expected<JsonOutline, JsonScanError> outlineFirstJsonValue(std::string_view text, size_t maxDepth) {
    return Scanner(text, maxDepth).run();
}

}  // namespace orvane
