#pragma once
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane {

// Standard base64 with padding (RFC 4648 section 4); line breaks are not allowed, as in the kubeconfig's
// "-data" fields. The error names the offset of the first bad byte.
tl::expected<std::string, std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view data);

}  // namespace orvane
