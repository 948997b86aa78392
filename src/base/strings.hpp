#pragma once
#include <string>
#include <string_view>

namespace orvane {

// The blanks of a header line: space and tab.
inline constexpr std::string_view BLANKS = " \t";
// Blanks and line ends.
inline constexpr std::string_view BLANKS_AND_LINE_ENDS = " \t\r\n";
// Every ASCII white-space character (what std::isspace accepts in the C locale).
inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";

// s without the leading and trailing characters that are in chars.
std::string_view trimmed(std::string_view s, std::string_view chars = BLANKS);

// s with the ASCII letters in lower case; other bytes as they are.
std::string asciiLower(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace orvane
