// Test entry point of the Windows build. GoogleTest's thread-local state (SCOPED_TRACE)
// runs a watcher thread there, and under Wine that thread now and then crashes the
// process while it exits normally, after every test has passed and reported. Ending
// the process at once, once the results are out, leaves that thread no exit to race.
#include <gtest/gtest.h>

#include <cstdio>
#include <windows.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(status));
    return status;
}
