#include "base/sys/system.hpp"

#include <windows.h>
#include <shellapi.h>

#include "windows_text.hpp"

namespace orvane::sys {

std::vector<std::string> programArguments(int argc, char** argv) {
    // The narrow arguments are in the ANSI code page, which cannot hold every name: the wide command line is
    // split as the C runtime splits it, and each argument turned into UTF-8.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring wideName = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
    if (n >= size) return std::nullopt;  // it changed in between
    value.resize(n);
    return narrow(value);
}

std::vector<std::string> environmentEntries() {
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* p = block; *p != L'\0';) {
        const std::wstring_view entry(p);
        entries.push_back(narrow(entry));
        p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::string homeFolder() {
    // The profile folder is the home of a Windows user.
    auto profile = environmentVariable("USERPROFILE");
    return profile ? *profile : std::string();
}

std::optional<size_t> openFileLimit() { return std::nullopt; }  // no small limit on handles or sockets

}  // namespace orvane::sys
