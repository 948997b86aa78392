// Text from outside on its way into a line: the escape of control characters and the redaction of URL
// passwords. Whatever the input, a line holds no byte a terminal acts on, printable text passes unchanged, and
// a URL's password never survives the redaction.
#include <string>
#include <string_view>

#include "base/line_text.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "net/url_escape.hpp"

namespace {

bool isControl(int32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

// Valid UTF-8 with no control character: what a line may hold as it is.
bool isPlainText(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const int32_t cp = orvane::decodeUtf8(text, i, len);
        if (cp < 0 || isControl(cp)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane;
    FuzzedDataProvider in(data, size);
    const std::string prefix = in.ConsumeRandomLengthString(256);
    std::string secret = in.ConsumeRandomLengthString(64);
    const std::string suffix = in.ConsumeRemainingBytesAsString();

    for (const std::string& text : {prefix, secret, suffix}) {
        const std::string shown = escapeControlCharacters(text);
        ORVANE_FUZZ_CHECK(isPlainText(shown));
        if (isPlainText(text)) ORVANE_FUZZ_CHECK(shown == text);
        const std::string clipped = clippedForLine(text, 16);
        ORVANE_FUZZ_CHECK(clipped == text ||
                          (clipped.size() <= 19 && clipped.ends_with("...") &&
                           text.starts_with(std::string_view(clipped).substr(0, clipped.size() - 3))));
    }

    // A URL with a password between two texts: the password is hidden, and the texts around it are redacted as
    // they would be alone. The password may hold anything but what ends an authority.
    std::erase_if(secret, [](char c) { return c == '/' || c == '?' || c == '#' || c == ' '; });
    const std::string url = " http://u:" + secret + "@h/";
    const std::string redacted = redactUrlCredentials(prefix + url + suffix);
    ORVANE_FUZZ_CHECK(redacted == redactUrlCredentials(prefix) + " http://u:xxxxx@h/" + redactUrlCredentials(suffix));
    ORVANE_FUZZ_CHECK(redactUrlCredentials(redacted) == redacted);
    return 0;
}
