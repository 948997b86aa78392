#pragma once
#include <string>
#include <string_view>

namespace orvane {

// Appends text as a JSON string: \" \\ \b \f \n \r \t, other controls and "&", "<", ">", U+2028, U+2029
// as \u00XX-style escapes with lower-case hex digits, invalid UTF-8 bytes as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace orvane
