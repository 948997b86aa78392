#pragma once
// What the win32 half shares: wide text, and the system's errors as errno values.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/sys/windows_rules.hpp"

namespace orvane::sys {

inline std::wstring widen(std::string_view text) {
    const std::u16string wide = utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

inline std::string narrow(std::wstring_view text) { return utf16ToUtf8(std::u16string(text.begin(), text.end())); }

// The errno value nearest to a system error code.
int errnoFromWindows(DWORD err);

}  // namespace orvane::sys
