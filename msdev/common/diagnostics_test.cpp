// Tests of the console messages' exact texts.
#include "diagnostics.h"

#include <string>

#include <gtest/gtest.h>

// Captures standard error around each call and compares the whole text, so that prefix,
// punctuation and the final newline are all fixed. The global prog_name keeps its value from one
// test to the next, so each test sets its own first.
TEST(diagnostics, print_error_line) {
  prog_name = "devrestore";
  testing::internal::CaptureStderr();
  print_error("%s.", "failed to open MSDEV registry key");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "devrestore: error: failed to open MSDEV registry key.\n");
}

TEST(diagnostics, spawn_failure_messages) {
  struct {
    int error;
    const char *line;
  } cases[] = {
      {2, "C:\\bin\\ccdispatch.exe: The program 'ycl.exe' could not be found.\n"},
      {7, "C:\\bin\\ccdispatch.exe: The arguments to 'ycl.exe' were too long.\n"},
      {8, "C:\\bin\\ccdispatch.exe: The program 'ycl.exe' is not executable.\n"},
      {12, "C:\\bin\\ccdispatch.exe: There was not enough memory to run the program 'ycl.exe'.\n"},
      {22, "C:\\bin\\ccdispatch.exe: The program 'ycl.exe' could not be run.\n"},
      {13, "C:\\bin\\ccdispatch.exe: The execution of program 'ycl.exe' was aborted.\n"},
      {0, "C:\\bin\\ccdispatch.exe: The execution of program 'ycl.exe' was aborted.\n"},
  };
  prog_name = "C:\\bin\\ccdispatch.exe";
  // Five cases have a text of their own; 13 and 0 have none and must both reach the general one.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    testing::internal::CaptureStderr();
    report_spawn_failure(c.error, "ycl.exe");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}
