#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json_limits.hpp"

namespace orvane {

// One page of the Ingress list, reduced to what the tool uses: the host of every rule of every item, in
// the order of the reply ("" for a rule without one), and the continue token of the list ("" on the last page).
struct IngressHostPage {
    std::vector<std::string> hosts;
    std::string continueToken;
};

// Reads an Ingress list reply as its bytes arrive, keeping only the rule hosts and the continue token; the
// rest of each object (annotations, managed fields, status) is checked as JSON and dropped, so memory holds
// no more than the hosts and the keys on the current path.
class IngressListScanner {
public:
    explicit IngressListScanner(size_t maxDepth = MAX_JSON_DEPTH);

    // The next bytes of the reply; fails with a text that says what did not fit. After a failure the
    // scanner takes no more bytes.
    tl::expected<void, std::string> feed(std::string_view bytes);
    // After the last byte: the page, or what the reply lacks.
    tl::expected<IngressHostPage, std::string> finish();

private:
    // Where a container sits in the list, as far as the tool cares.
    enum class Role { Other, List, ListMeta, Items, Item, Spec, Rules, Rule };
    struct Frame {
        bool object;
        Role role;
        std::string key;  // the key of the member being read (objects whose keys matter only)
    };
    enum class State {
        Value,            // a value is due
        FirstKeyOrEnd,    // after '{'
        FirstValueOrEnd,  // after '['
        Key,              // after ',' in an object
        Colon,
        CommaOrEnd,
        String,
        Escape,
        Unicode,
        Literal,
        Done,
        Failed,
    };

    tl::expected<void, std::string> step(char c);
    tl::expected<void, std::string> beginValue(char c);
    tl::expected<void, std::string> endString();
    tl::expected<void, std::string> endLiteral();
    tl::expected<void, std::string> scalarValue(bool isString, bool isNull);
    // What makes the scalar just read a misfit for an Ingress list, if anything.
    std::optional<std::string> misfitOfScalar(bool isString, bool isNull) const;
    // Keeps the first misfit; the reading goes on, so that a syntax error or too deep a value, which
    // the whole reply shows, is told before the misfit.
    void notAList(std::string text);
    tl::expected<void, std::string> afterValue();
    // The role of a container that starts as the current value.
    tl::expected<Role, std::string> roleOfNewContainer(bool object) const;
    bool keysMatter(Role role) const;
    // Whether the string value now starting is one the tool keeps.
    bool keepsStringValue() const;
    void appendCodePoint(unsigned cp);
    tl::expected<void, std::string> fail(std::string text);
    tl::expected<void, std::string> syntaxError(std::string_view detail);

    size_t maxDepth_;
    State state_ = State::Value;
    std::vector<Frame> stack_;
    bool stringIsKey_ = false;
    bool keepString_ = false;
    std::string text_;      // the string or literal being read, when kept
    unsigned unicode_ = 0;  // the \u escape being read
    int unicodeDigits_ = 0;
    unsigned highSurrogate_ = 0;
    size_t line_ = 1;  // of the byte last read, for error texts
    size_t column_ = 0;
    std::string error_;
    std::string misfit_;
    IngressHostPage page_;
};

}  // namespace orvane
