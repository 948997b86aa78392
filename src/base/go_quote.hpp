#pragma once
#include <string>
#include <string_view>

namespace orvane {

// Double-quoted text with backslash escapes, as Go's strconv.Quote writes it: \" and \\, \a \b \f \n \r
// \t \v, other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string goQuote(std::string_view text);

}  // namespace orvane
