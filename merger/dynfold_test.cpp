// Tests of the merger's command line: the accepted shapes, the options' signature bits
// and the usage line for everything else.
#include "test_dyn.h"

#include <gtest/gtest.h>

namespace {

// One command line and what parsing it must give; rows expecting status 1 leave `dir` and `dpi`
// null, since those are compared only on success.
struct args_case {
  std::vector<const char *> args;  // after the program name
  int status;
  uint32_t signature;
  const char *dir;
  const char *dpi;
};

// Needs PROF_DIR and PROF_DPI unset: parse_merger_args lets them replace the options, which would
// change the values compared here.
TEST(dynfold_args, shapes_of_the_command_line) {
  const args_case cases[] = {
      {{"-ta", "-ilp32"}, 0, 0x1, ".", "pgopti.dpi"},
      {{"-tb", "-ilp32"}, 0, 0x0, ".", "pgopti.dpi"},
      {{"-ta", "-lp64"}, 0, 0x7, ".", "pgopti.dpi"},
      {{"-tb", "-ilp64"}, 0, 0xE, ".", "pgopti.dpi"},
      {{"-ta", "-ilp32", "-prof_dir", "d"}, 0, 0x1, "d", "pgopti.dpi"},
      {{"-ta", "-ilp32", "-prof_dpi", "x.dpi"}, 0, 0x1, ".", "x.dpi"},
      {{"-ta", "-ilp32", "-prof_dir", "d", "-prof_dpi", "x.dpi"}, 0, 0x1, "d", "x.dpi"},
      {{"-ta", "-ilp32", "-prof_dir", "d", "-prof_dpi", "x.dpi", "more", "words"},
       0,
       0x1,
       "d",
       "x.dpi"},
      {{}, 1, 0, nullptr, nullptr},
      {{"-ta"}, 1, 0, nullptr, nullptr},
      {{"-TA", "-ilp32"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ILP32"}, 1, 0, nullptr, nullptr},
      {{"-ilp32", "-ta"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "extra"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "-prof_dir"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "-prof_dir", "d", "-prof_dpi"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "-prof_dir", "d", "-other", "x"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "-prof_dpi"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "-prof_dpi", "x.dpi", "-prof_dir", "d"}, 1, 0, nullptr, nullptr},
      {{"-ta", "-ilp32", "-prof_dpi", "x.dpi", "more"}, 1, 0, nullptr, nullptr},
  };
  for (const args_case &c : cases) {
    std::string line = "merge";
    for (const char *a : c.args) line += std::string(" ") + a;
    // All rows share the same assertions, so the trace tells which command line failed.
    SCOPED_TRACE(line);
    merge_run run;
    // The casts only fit the `char **` parameter; the parser does not write to the strings.
    std::vector<char *> argv = {const_cast<char *>("my\\dynfold.EXE")};
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    // The count leaves out the closing null: for "-ta -ilp32" the vector holds 4 pointers, argc is
    // 3 and the parser sees 2 arguments.
    int status = parse_merger_args(&run, int(argv.size() - 1), argv.data());
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    // A refused line can leave `run` partly filled: with "-prof_dir d -other x", prof_dir is
    // already "d" when "-other" is rejected.
    if (c.status == 0) {
      EXPECT_EQ(messages, "");
      EXPECT_EQ(run.option_signature, c.signature);
      EXPECT_EQ(run.prof_dir, c.dir);
      EXPECT_EQ(run.prof_dpi, c.dpi);
    } else {
      // The program name must come back exactly as passed, with its directory and extension.
      EXPECT_EQ(
          messages,
          "Usage: my\\dynfold.EXE -ta|-tb -ilp32|-lp64|-ilp64 [-prof_dir <>] [-prof_dpi <>]\n");
    }
  }
}

}  // namespace
