#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane {

// The deepest nesting of arrays and objects the tool reads from outside input. Real documents (state
// files, API objects, node replies, credentials) nest a few dozen levels at most; the bound keeps a
// hostile document from exhausting the stack of the JSON and YAML libraries.
inline constexpr size_t MAX_JSON_DEPTH = 1000;

// "the JSON value nests deeper than 1000 levels", the text every reader gives for too deep a value.
std::string jsonTooDeepText(size_t maxDepth = MAX_JSON_DEPTH);

// Fails with that text when the first JSON value of text nests arrays and objects deeper than maxDepth.
// Looks at brackets outside strings only, so it costs one pass and never fails otherwise: the
// JSON library still does the parsing and reports the syntax errors.
tl::expected<void, std::string> checkJsonDepth(std::string_view text, size_t maxDepth = MAX_JSON_DEPTH);

// One member of the top-level object: the key as its raw JSON string token (quotes included) and the
// raw text of its value.
struct JsonMember {
    std::string_view key;
    std::string_view value;
};

// The first JSON value of a text, checked against the JSON grammar without converting any number.
struct JsonOutline {
    enum class Kind { Object, Array, String, Number, Boolean, Null } kind = Kind::Null;
    std::vector<JsonMember> members;  // for an object, in document order
};

struct JsonScanError {
    bool tooDeep = false;  // else a syntax error at offset
    size_t offset = 0;
};

// Checks the grammar of the first JSON value of text (what follows it is not looked at) and gives its
// outline, or where it breaks the grammar or nests deeper than maxDepth.
tl::expected<JsonOutline, JsonScanError> outlineFirstJsonValue(std::string_view text, size_t maxDepth = MAX_JSON_DEPTH);

}  // namespace orvane
