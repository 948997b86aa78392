#pragma once
// Text from outside (a peer's message, a file's content, a saved URL) as it may go into one line of the tool's
// output.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// How much of a value a line quotes when the line is about that value being wrong: enough to recognise it,
// never the whole of a value that may be megabytes long.
inline constexpr size_t ECHOED_PREFIX_BYTES = 200;

// text itself when it is at most maxBytes long; else its first maxBytes (cut before a UTF-8 sequence that would
// not fit whole) followed by "...".
std::string clippedForLine(std::string_view text, size_t maxBytes = ECHOED_PREFIX_BYTES);

// text with everything a terminal would act on written as an escape, so that one line stays one line and no
// escape sequence reaches the terminal: line feed, carriage return and tab as \n, \r and \t, the other C0
// controls and DEL as \xNN, the C1 controls (U+0080 to U+009F) as \u00NN, and each byte that is not valid UTF-8
// as \xNN. Every other character, printable UTF-8 and the backslash included, is kept as it is.
std::string escapeControlCharacters(std::string_view text);

}  // namespace orvane
