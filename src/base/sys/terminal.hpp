#pragma once
// The standard streams as the system sees them: whether one is a terminal, the terminal's width, and the
// console settings the status lines need.
namespace orvane::sys {

enum class StandardStream { Input = 0, Output = 1, Error = 2 };

// The descriptor of a standard stream (0, 1 or 2).
int standardFd(StandardStream stream);

// Whether the stream is a terminal (on Windows: a console).
bool isTerminal(StandardStream stream);

// The width of the terminal on fd in columns, or 0 when it cannot be told.
int terminalColumns(int fd);

// Makes the console take the tool's output as it is written: UTF-8 text, and the escape sequences of the
// status line (on Windows the console's virtual terminal mode; nothing to do elsewhere).
void prepareConsole();

// Puts back what prepareConsole changed (the console is shared with the shell the tool was started from);
// called as the process ends, however it ends. Safe to call more than once and from any thread.
void restoreConsole();

// True when standard error has no reader any more (the reading end of its pipe was closed, as by
// "2>&1 | head -1"), or is not open: no line reaches anybody.
bool standardErrorGone();

}  // namespace orvane::sys
