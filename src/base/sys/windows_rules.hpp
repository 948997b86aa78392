#pragma once
// The Windows rules the win32 half follows that need no Windows to hold: they are built and tested on every
// platform.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::sys {

// One argument quoted so that the C runtime's splitting of a command line (CommandLineToArgvW, the MSVCRT and
// UCRT start-up code) gives it back unchanged: as it is when it holds no blank, tab, line feed, vertical tab or
// double quote and is not empty; else in double quotes, with the backslashes before a double quote and at the
// end doubled and every double quote preceded by a backslash.
std::string quoteWindowsArgument(std::string_view arg);

// The command line of a program started with argv: argv[0] as the program's name (in double quotes when it
// holds a blank or a tab; its backslashes stay as they are, as the start-up code takes the name up to the next
// double quote), then each further argument quoted by quoteWindowsArgument, one blank between them.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// The files that may be the program name: name itself when it holds a "/" or "\" (or a drive), else name in
// every folder of pathValue (separated by ";", surrounding double quotes removed, empty entries skipped). Where
// name has no extension in its last element, each candidate is tried with ".com" and ".exe" added first, and
// then as it is. Unlike the system's own search, the working folder and the tool's own folder are not searched.
std::vector<std::string> windowsProgramCandidates(const std::string& name, const std::string& pathValue);

// A Windows path cleaned lexically as Windows' own rules read it: "/" and "\" both separate, the volume (a drive
// "C:" or a share "\\server\share") stays in front, repeated separators collapse, "." elements go, ".." removes
// the element before it (at the root it is dropped), and the result is written with "\"; "" becomes ".".
std::string cleanWindowsPath(std::string_view path);

// UTF-8 and UTF-16 (Windows' wide characters), each way; a byte sequence or an unpaired surrogate that is no
// character becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// The permission bits Windows gives a file or folder: only the read-only attribute tells (0444 and 0555 with
// it, 0666 and 0777 without).
unsigned windowsPermissionBits(bool folder, bool readOnly);

}  // namespace orvane::sys
