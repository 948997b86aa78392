/*
 * Scans an ingress list response as a stream, byte by byte, and keeps only each rule's host and
 * the list's continue token. Callers call feed with chunks split anywhere, even inside a string or
 * an escape, then call finish once. A stack of frames, each with a container kind, a role and its
 * current key, tracks where the scanner stands. The state enum says what may come next. Every byte
 * is checked as JSON, but a document of the wrong shape is not a syntax error: its first misfit is
 * recorded, scanning goes on, and finish reports it only if the syntax held. Once a call fails,
 * the state is Failed and every later call returns the same text.
 */
#include "kube/ingress_list.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace orvane {

namespace {

// A literal longer than this is a syntax error, which also bounds how far text_ can grow for one
// literal.
constexpr size_t MAX_LITERAL = 512;  // longer than any number the API server writes

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumber(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    if (t[i] == '0') ++i;
    else
        while (i < t.size() && isDigit(t[i])) ++i;
    if (i < t.size() && t[i] == '.') {
        if (++i >= t.size() || !isDigit(t[i])) return false;
        while (i < t.size() && isDigit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= t.size() || !isDigit(t[i])) return false;
        while (i < t.size() && isDigit(t[i])) ++i;
    }
    return i == t.size();
}

bool validUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t len = 1;
        // decodeUtf8 sets len to the length of the sequence at pos; a negative result marks bytes
        // that are not UTF-8.
        if (decodeUtf8(text, pos, len) < 0) return false;
        pos += len;
    }
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// maxDepth bounds the frame stack, and with it the memory that nesting can take.
IngressListScanner::IngressListScanner(size_t maxDepth) : maxDepth_(maxDepth) {}

// The error is stored with the Failed state so that later feed and finish calls give it back
// without scanning.
tl::expected<void, std::string> IngressListScanner::fail(std::string text) {
    state_ = State::Failed;
    error_ = std::move(text);
    return tl::unexpected(error_);
}

tl::expected<void, std::string> IngressListScanner::syntaxError(std::string_view detail) {
    return fail(fmt::format("parse error at line {}, column {}: syntax error while parsing value - {}", line_, column_,
                            detail));
}

// Feeding is resumable: all progress is held in state_, the stack and text_, so a chunk may end at
// any byte.
tl::expected<void, std::string> IngressListScanner::feed(std::string_view bytes) {
    if (state_ == State::Failed) return tl::unexpected(error_);
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        if (state_ == State::String) {
            // After a high surrogate only a backslash may follow, the start of its low half; a
            // quote reaches endString, which rejects it there.
            if (highSurrogate_ != 0 && *p != '\\' && *p != '"') {
                return syntaxError("lone surrogate");
            }
            // the run of plain characters up to the next quote, backslash or control character
            const char* run = p;
            while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
            if (keepString_) text_.append(run, p);
            // Columns count bytes, not characters, also inside runs copied in one step.
            column_ += static_cast<size_t>(p - run);
            // The chunk ended inside a string; state_ stays String and the next feed continues the
            // run.
            if (p == end) break;
        }
        if (*p == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        if (auto ok = step(*p); !ok) return ok;
        ++p;
    }
    return {};
}

tl::expected<IngressHostPage, std::string> IngressListScanner::finish() {
    if (state_ == State::Failed) return tl::unexpected(error_);
    // A top-level literal such as "5" has no delimiter after it, so it is closed here at end of
    // input.
    if (state_ == State::Literal) {
        if (auto ok = endLiteral(); !ok) return tl::unexpected(ok.error());
    }
    // Syntax errors are reported before shape misfits, so malformed JSON is named as such even
    // when a misfit came first.
    if (state_ != State::Done) return tl::unexpected(syntaxError("unexpected end of input").error());
    if (!misfit_.empty()) return tl::unexpected(misfit_);
    return std::move(page_);
}

tl::expected<void, std::string> IngressListScanner::step(char c) {
    switch (state_) {
        case State::Value: {
            if (isBlank(c)) return {};
            return beginValue(c);
        }
        case State::FirstValueOrEnd: {
            if (isBlank(c)) return {};
            // The first element slot took a closing bracket, so this is an empty array.
            if (c == ']') {
                stack_.pop_back();
                return afterValue();
            }
            return beginValue(c);
        }
        case State::FirstKeyOrEnd:
        case State::Key: {
            if (isBlank(c)) return {};
            // A closing brace is allowed only before the first key, so "{\"a\":1,}" fails with a
            // key being due.
            if (c == '}' && state_ == State::FirstKeyOrEnd) {
                stack_.pop_back();
                return afterValue();
            }
            if (c != '"') return syntaxError("a member's key is due");
            stringIsKey_ = true;
            // The key's text is kept only when the parent's role looks at keys; other keys are
            // scanned but not stored.
            keepString_ = keysMatter(stack_.back().role);
            text_.clear();
            state_ = State::String;
            return {};
        }
        case State::Colon: {
            if (isBlank(c)) return {};
            if (c != ':') return syntaxError("':' is due");
            state_ = State::Value;
            return {};
        }
        case State::CommaOrEnd: {
            if (isBlank(c)) return {};
            Frame& top = stack_.back();
            if (c == ',') {
                state_ = top.object ? State::Key : State::Value;
                return {};
            }
            // The closer must match the container's kind; "[1}" fails here.
            if (c == (top.object ? '}' : ']')) {
                stack_.pop_back();
                return afterValue();
            }
            return syntaxError(top.object ? "',' or '}' is due" : "',' or ']' is due");
        }
        case State::String: {
            if (c == '"') return endString();
            if (c == '\\') {
                state_ = State::Escape;
                return {};
            }
            // Plain characters never reach this state because feed consumes them in runs, so
            // anything else here is a control character.
            return syntaxError("control character in a string");
        }
        case State::Escape: {
            char out = 0;
            switch (c) {
                case '"': out = '"'; break;
                case '\\': out = '\\'; break;
                case '/': out = '/'; break;
                case 'b': out = '\b'; break;
                case 'f': out = '\f'; break;
                case 'n': out = '\n'; break;
                case 'r': out = '\r'; break;
                case 't': out = '\t'; break;
                case 'u':
                    unicode_ = 0;
                    unicodeDigits_ = 0;
                    state_ = State::Unicode;
                    return {};
                default: return syntaxError("invalid escape");
            }
            // A simple escape right after a high surrogate leaves that surrogate unpaired.
            if (highSurrogate_ != 0) return syntaxError("lone surrogate");
            if (keepString_) text_.push_back(out);
            state_ = State::String;
            return {};
        }
        case State::Unicode: {
            const int digit = hexValue(c);
            if (digit < 0) return syntaxError("invalid \\u escape");
            unicode_ = unicode_ * 16 + static_cast<unsigned>(digit);
            if (++unicodeDigits_ < 4) return {};
            state_ = State::String;
            if (highSurrogate_ != 0) {
                if (unicode_ < 0xDC00 || unicode_ > 0xDFFF) {
                    return syntaxError("lone surrogate");
                }
                appendCodePoint(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unicode_ - 0xDC00));
                highSurrogate_ = 0;
            } else if (unicode_ >= 0xD800 && unicode_ <= 0xDBFF) {
                // The high half waits for its low half; feed's check makes sure the very next byte
                // is a backslash.
                highSurrogate_ = unicode_;
            } else if (unicode_ >= 0xDC00 && unicode_ <= 0xDFFF) {
                return syntaxError("lone surrogate");
            } else {
                appendCodePoint(unicode_);
            }
            return {};
        }
        case State::Literal: {
            if (isBlank(c) || c == ',' || c == ']' || c == '}') {
                if (auto ok = endLiteral(); !ok) return ok;
                // The delimiter is stepped again after the literal closes, so in "1]" the bracket
                // still closes the array.
                return step(c);
            }
            // Characters such as a quote or colon are appended too and only rejected when
            // endLiteral checks the text.
            if (text_.size() >= MAX_LITERAL) {
                return syntaxError("invalid literal");
            }
            text_.push_back(c);
            return {};
        }
        case State::Done: {
            if (isBlank(c)) return {};
            return syntaxError("bytes after the end of the value");
        }
        case State::Failed: return tl::unexpected(error_);
    }
    return {};
}

tl::expected<void, std::string> IngressListScanner::beginValue(char c) {
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        // Too deep nesting fails the scan at once; it is not a mere misfit.
        if (stack_.size() >= maxDepth_) return fail(jsonTooDeepText(maxDepth_));
        auto role = roleOfNewContainer(object);
        // A container in the wrong place is only recorded; it gets the Other role, so its contents
        // are still checked as JSON but ignored.
        if (!role) notAList(role.error());
        const Role r = role ? *role : Role::Other;
        // A host slot is added when the rule opens, so hosts follow rule order even when a rule's
        // host field comes late or never.
        if (r == Role::Rule) page_.hosts.emplace_back();  // a rule without a host gives ""
        stack_.push_back(Frame{object, r, {}});
        state_ = object ? State::FirstKeyOrEnd : State::FirstValueOrEnd;
        return {};
    }
    if (c == '"') {
        stringIsKey_ = false;
        keepString_ = keepsStringValue();
        text_.clear();
        state_ = State::String;
        return {};
    }
    // Any lowercase letter may start a literal; whether it spells true, false or null is decided
    // at its end.
    if (c == '-' || isDigit(c) || (c >= 'a' && c <= 'z')) {
        text_.assign(1, c);
        state_ = State::Literal;
        return {};
    }
    return syntaxError("invalid literal");
}

tl::expected<void, std::string> IngressListScanner::endString() {
    if (highSurrogate_ != 0) return syntaxError("lone surrogate");
    // Only kept strings are checked for UTF-8, since other text is never stored.
    if (keepString_ && !validUtf8(text_)) {
        return syntaxError("invalid UTF-8 in a string");
    }
    if (stringIsKey_) {
        // An ignored key is stored as empty so it cannot match "host" or "continue" by chance.
        stack_.back().key = keepString_ ? std::move(text_) : std::string();
        text_.clear();
        state_ = State::Colon;
        return {};
    }
    return scalarValue(true, false);
}

tl::expected<void, std::string> IngressListScanner::endLiteral() {
    const bool isNull = text_ == "null";
    if (!isNull && text_ != "true" && text_ != "false" && !isNumber(text_)) {
        return syntaxError("invalid literal");
    }
    return scalarValue(false, isNull);
}

// A string, number, true, false or null has been read as the current value.
tl::expected<void, std::string> IngressListScanner::scalarValue(bool isString, bool isNull) {
    if (auto misfit = misfitOfScalar(isString, isNull)) {
        notAList(*misfit);
    } else if (!stack_.empty()) {
        const Frame& top = stack_.back();
        if (top.object && top.role == Role::Rule && top.key == "host") {
            // The last host slot is this rule's, because beginValue added it when the rule opened;
            // a null host leaves "", and a repeated host key overwrites.
            page_.hosts.back() = isNull ? std::string() : std::move(text_);
        } else if (top.object && top.role == Role::ListMeta && top.key == "continue") {
            page_.continueToken = isNull ? std::string() : std::move(text_);
        }
    }
    text_.clear();
    return afterValue();
}

std::optional<std::string> IngressListScanner::misfitOfScalar(bool isString, bool isNull) const {
    if (stack_.empty()) return "the list is not an object";
    const Frame& top = stack_.back();
    if (!top.object) {
        // Elements of the items and rules arrays must be objects; a null element is a misfit too,
        // since this check comes before the null check.
        if (top.role == Role::Items) return "an ingress is not an object";
        if (top.role == Role::Rules) return "an ingress rule is not an object";
        return std::nullopt;
    }
    // For example "rules": null or "host": null is accepted as if the field were missing.
    if (isNull) return std::nullopt;  // a null field counts as absent
    // a field that must be a container holds a scalar, or one that must be a string holds another scalar
    switch (top.role) {
        case Role::List:
            if (top.key == "items") return "field items is not an array";
            if (top.key == "metadata") return "field metadata is not an object";
            break;
        case Role::Item:
            if (top.key == "spec") return "field spec is not an object";
            break;
        case Role::Spec:
            if (top.key == "rules") return "field rules is not an array";
            break;
        case Role::Rule:
            if (top.key == "host" && !isString) return "field host is not a string";
            break;
        case Role::ListMeta:
            if (top.key == "continue" && !isString) return "field continue is not a string";
            break;
        default: break;
    }
    return std::nullopt;
}

void IngressListScanner::notAList(std::string text) {
    // Only the first misfit is kept; later ones are dropped.
    if (misfit_.empty()) misfit_ = std::move(text);
}

tl::expected<void, std::string> IngressListScanner::afterValue() {
    // An empty stack means the top-level value is complete, and only whitespace may follow.
    state_ = stack_.empty() ? State::Done : State::CommaOrEnd;
    return {};
}

tl::expected<IngressListScanner::Role, std::string> IngressListScanner::roleOfNewContainer(bool object) const {
    if (stack_.empty()) {
        // The document itself must be an object, whose frame gets the List role.
        if (!object) return tl::unexpected(std::string("the list is not an object"));
        return Role::List;
    }
    const Frame& top = stack_.back();
    auto want = [&](bool wantObject, Role role, const char* field) -> tl::expected<Role, std::string> {
        if (object == wantObject) return role;
        return tl::unexpected(fmt::format("field {} is not an {}", field, wantObject ? "object" : "array"));
    };
    switch (top.role) {
        case Role::List:
            if (top.key == "items") return want(false, Role::Items, "items");
            if (top.key == "metadata") return want(true, Role::ListMeta, "metadata");
            return Role::Other;
        case Role::Items:
            if (!object) return tl::unexpected(std::string("an ingress is not an object"));
            return Role::Item;
        case Role::Item:
            if (top.key == "spec") return want(true, Role::Spec, "spec");
            return Role::Other;
        case Role::Spec:
            if (top.key == "rules") return want(false, Role::Rules, "rules");
            return Role::Other;
        case Role::Rules:
            if (!object) return tl::unexpected(std::string("an ingress rule is not an object"));
            return Role::Rule;
        case Role::Rule:
            // An object or array given as host is a misfit, as is one given as continue below.
            if (top.key == "host") return tl::unexpected(std::string("field host is not a string"));
            return Role::Other;
        case Role::ListMeta:
            if (top.key == "continue") return tl::unexpected(std::string("field continue is not a string"));
            return Role::Other;
        case Role::Other: return Role::Other;
    }
    return Role::Other;
}

bool IngressListScanner::keysMatter(Role role) const {
    // Items and Rules frames are always arrays, which have no keys, and keys inside Other frames
    // are never looked at.
    return role != Role::Other && role != Role::Items && role != Role::Rules;
}

bool IngressListScanner::keepsStringValue() const {
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    // Only these two string values are stored; every other string is checked and then dropped.
    return top.object &&
           ((top.role == Role::Rule && top.key == "host") || (top.role == Role::ListMeta && top.key == "continue"));
}

void IngressListScanner::appendCodePoint(unsigned cp) {
    if (keepString_) appendUtf8(text_, cp);
}

}  // namespace orvane
