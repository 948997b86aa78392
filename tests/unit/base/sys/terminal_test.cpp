// The console settings are the Windows half's only: nothing to test on POSIX systems.
#include <gtest/gtest.h>

#include "base/sys/terminal.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane {
namespace {

#ifdef _WIN32
// The console belongs to the shell the tool was started from: its code page is UTF-8 only while the tool runs.
TEST(Console, TheCodePageTheToolSetIsPutBackAtTheEnd) {
    // A test run with its output in a pipe has no console: it gets one of its own for the test where the
    // system gives one (Wine gives none without a terminal: the Windows test step runs this test again in one).
    const bool ownConsole = ::GetConsoleOutputCP() == 0 && ::AllocConsole();
    const UINT before = ::GetConsoleOutputCP();
    if (before == 0) GTEST_SKIP() << "no console";
    ASSERT_TRUE(::SetConsoleOutputCP(850));  // a Western European console's own code page
    sys::prepareConsole();
    EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    sys::restoreConsole();
    EXPECT_EQ(::GetConsoleOutputCP(), 850u);
    sys::restoreConsole();  // a second call (the interrupt path and the normal end) changes nothing
    EXPECT_EQ(::GetConsoleOutputCP(), 850u);
    ::SetConsoleOutputCP(before);
    if (ownConsole) ::FreeConsole();
}
#endif

}  // namespace
}  // namespace orvane
