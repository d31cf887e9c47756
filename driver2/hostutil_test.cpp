// Unit tests of the host services: the run's private temporary names, argument files
// read back by the Microsoft run-time rules, and running children with their traces.
#include "hostutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "argvects.h"
#include "drvutils.h"
#include "test_support.h"
#include "winargs.h"

namespace fs = std::filesystem;

namespace {

// The directory part of a name made by make_temp_name.
std::string dir_of(const std::string &name) { return name.substr(0, name.find_last_of("/\\")); }

class host_util : public testing::Test {
 protected:
  void SetUp() override {
    prog_name = "ipodrive";
    trace_level = 0;
    keep = false;
    argvect_init(temp_files);
    tmp_env.set(tmp.path);
  }
  void TearDown() override {
    trace_level = 0;
    keep = false;
    delete_temp_files();
    argvect_free(temp_files);
  }
  scratch_dir tmp;  // what TMP names
  scoped_env tmp_env{"TMP"}, temp_env{"TEMP"}, tmpdir_env{"TMPDIR"};
};

TEST_F(host_util, temp_names_share_one_private_directory_under_tmp) {
  char *a = make_temp_name("obj");
  char *b = make_temp_name("arg");
  std::string dir = dir_of(a);
  EXPECT_EQ(dir_of(b), dir);
  EXPECT_TRUE(fs::equivalent(dir_of(dir), tmp.path)) << dir;  // perhaps in its short form
  EXPECT_NE(std::string(a), std::string(b));
  EXPECT_TRUE(std::string(a).ends_with(".obj")) << a;
  EXPECT_TRUE(std::string(b).ends_with(".arg")) << b;
  // The process id leads each name, as before the private directory was added.
  std::string pid = std::to_string(current_pid());
  EXPECT_EQ(std::string(basename(a)).substr(0, pid.size()), pid);
  EXPECT_FALSE(file_exists(a));  // named, not created
  EXPECT_TRUE(fs::is_directory(dir));
  if (!on_windows()) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }

  // Deleting the run's files takes the directory with them.
  write_text(a, "x");
  write_text(b, "y");
  argvect_add(temp_files, a, KIND_FILE);
  argvect_add(temp_files, b, KIND_FILE);
  delete_temp_files();
  EXPECT_FALSE(file_exists(dir));

  char *c = make_temp_name("txt");
  EXPECT_NE(dir_of(c), dir);
  EXPECT_TRUE(fs::is_directory(dir_of(c)));
}

TEST_F(host_util, temp_directory_stays_while_a_file_in_it_remains) {
  char *a = make_temp_name("obj");
  write_text(a, "in use");
  remove_temp_directory();
  EXPECT_TRUE(file_exists(a));
  char *b = make_temp_name("obj");
  EXPECT_EQ(dir_of(b), dir_of(a));
  remove(a);
}

// Objects that the back end adds beside the optimized one are deleted with the run's own
// files, but only those that are plainly files of the run's private directory.
TEST_F(host_util, claimed_files_are_only_those_directly_inside_the_private_directory) {
  char *obj = make_temp_name("obj");
  argvect_add(temp_files, obj, KIND_FILE);
  const std::string dir = dir_of(obj), sep(1, PATH_SEPARATOR);
  const std::string stem = std::string(obj).substr(0, strlen(obj) - 4);
  const struct {
    std::string name;
    bool claimed;
  } rows[] = {
      {stem + ".1.obj", true},
      {dir + "/other.obj", true},  // the separator every host takes
      {obj, false},                // listed already
      {stem + ".1.obj", false},    // listed by the first row
      {dir, false},
      {dir + sep, false},
      {dir + sep + ".", false},
      {dir + sep + "..", false},
      {dir + sep + ".." + sep + "x.obj", false},
      {dir + sep + "sub" + sep + "x.obj", false},
      {dir + "x.obj", false},  // beside the directory, its name only begins alike
      {dir + "x" + sep + "y.obj", false},
      {dir_of(dir) + sep + "x.obj", false},
      {"x.obj", false},
      {"", false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Pool memory, as a claimed name must live to the end of the run.
    EXPECT_EQ(claim_temp_file(drv_strcat(nullptr, r.name.c_str())), r.claimed);
  }
  ASSERT_EQ(argvect_count(temp_files), 3);
  EXPECT_EQ(temp_files->strings[1], stem + ".1.obj");
  EXPECT_EQ(temp_files->strings[2], dir + "/other.obj");
  // Deleted at exit, so the directory goes too.
  for (int i = 0; i < 3; i++) write_text(temp_files->strings[i], "x");
  delete_temp_files();
  EXPECT_FALSE(file_exists(dir));
}

#ifndef _WIN32
// The termination handler's list grows in chunks: names past the first chunk are
// removed on a signal as well, claimed ones too.
TEST_F(host_util, posix_termination_removes_every_listed_name) {
  std::string dir;
  EXPECT_EXIT(
      {
        std::vector<std::string> names;
        for (int i = 0; i < 600; i++) {
          char *name = make_temp_name("obj");
          write_text(name, "x");
          std::string extra = std::string(name) + ".1.obj";
          write_text(extra, "y");
          claim_temp_file(drv_strcat(nullptr, extra.c_str()));
        }
        write_text(tmp.file("dir.txt"), dir_of(make_temp_name("obj")));
        raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  dir = read_text(tmp.file("dir.txt"));
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(file_exists(dir)) << dir;
}
#endif

TEST_F(host_util, tmp_that_is_no_directory_falls_back_to_the_default) {
  std::string not_dir = tmp.file("plain-file");
  write_text(not_dir, "");
  tmp_env.set(not_dir);
  char *a = make_temp_name("asm");
  EXPECT_TRUE(fs::is_directory(dir_of(a))) << a;
  EXPECT_EQ(std::string(a).find(not_dir), std::string::npos) << a;
}

// The back end's object list is split at white space, so no name it must list may hold
// any: a TMP with a blank is used in its short form on Windows and passed over elsewhere.
TEST_F(host_util, temp_names_hold_no_white_space) {
  std::string blank = tmp.file("with blank");
  fs::create_directory(blank);
  std::string other = tmp.file("plain");
  fs::create_directory(other);
  tmp_env.set(blank);
  tmpdir_env.set(other);
  std::string name = make_temp_name("obj");
  EXPECT_EQ(name.find_first_of(" \t"), std::string::npos) << name;
  std::string parent = dir_of(dir_of(name));
  EXPECT_TRUE(fs::equivalent(parent, on_windows() ? blank : other)) << name;
}

// A TMP so long that names in it would pass the limit is passed over like one that is
// missing, instead of ending the run with an internal error.
TEST_F(host_util, temp_directory_too_long_for_names_falls_back) {
  std::string deep = tmp.path;
  while (deep.size() < 243) {
    deep += PATH_SEPARATOR + std::string(std::min<size_t>(60, 243 - deep.size()), 'd');
    fs::create_directory(deep);
  }
  tmp_env.set(deep);
  tmpdir_env.set(tmp.path);
  std::string name = make_temp_name("obj");
  EXPECT_LT(name.size(), 258u);
  EXPECT_EQ(name.find(deep), std::string::npos) << name;
  EXPECT_TRUE(fs::is_directory(dir_of(name))) << name;
}

TEST_F(host_util, name_length_limit) {
  char *probe = make_temp_name("x");
  size_t stem = strlen(probe) - 2;  // without ".x"
  // One digit of margin, should the counter gain a digit.
  std::string fits(258 - stem - 2, 's');
  char *name = make_temp_name(fits.c_str());
  EXPECT_LE(strlen(name), 258u);
  EXPECT_TRUE(std::string(name).ends_with("." + fits));
  // The process id is part of each name and a death test may run in a process of its
  // own, whose id can have fewer digits: that process measures its own names.
  EXPECT_EXIT(
      {
        size_t own_stem = strlen(make_temp_name("x")) - 2;
        make_temp_name(std::string(258 - own_stem, 's').c_str());
      },
      testing::ExitedWithCode(1),
      literal("ipodrive: Internal error:\n  exceeded max temp filename len\n  "
              "(driver2/hostutil.cpp, line "));
}

TEST_F(host_util, no_directory_for_temp_names_is_fatal) {
  // Every place a directory could go must refuse one: TMP, the platform's temporary
  // directory and the current directory, here one that has been removed.
  if (on_windows()) GTEST_SKIP() << "a current directory cannot be removed on this host";
  std::string gone = tmp.file("gone");
  fs::create_directory(gone);
  EXPECT_EXIT(
      {
        for (scoped_env *variable : {&tmp_env, &temp_env, &tmpdir_env}) variable->set(gone);
        fs::current_path(gone);
        fs::remove(gone);
        make_temp_name("obj");
      },
      testing::ExitedWithCode(1),
      literal("ipodrive: Fatal error: error generating temporary file name  "
              "(driver2/hostutil.cpp, line "));
}

// Arguments as a command line gives them, each of which must come back whole from a
// reader that splits the file as the Microsoft run time splits a command line.
const std::vector<std::string> ROUND_TRIP = {
    "-out:a.exe",
    "C:\\Program Files\\Lib\\kernel32.lib",
    "tab\tinside",
    "say \"hi\"",
    "q\"uote",
    "trailing\\",
    "blank and trailing\\",
    "blank and two\\\\",
    "back\\\"slash quote",
    "\\\\server\\share\\x.obj",
    "plain\\dir\\",
    "-defaultlib:\"odd\"",
    "@not-read-again",
};

std::vector<const char *> with_program(const char *program, const std::vector<std::string> &args) {
  std::vector<const char *> argv{program};
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return argv;
}

TEST_F(host_util, argument_files_read_back_exactly) {
  std::string file = tmp.file("link.arg");
  std::vector<const char *> argv = with_program("link", ROUND_TRIP);
  write_arg_file(file.c_str(), argv.data());

  std::string text = read_text(file);
  std::vector<std::string> back = split_windows_args(text.c_str());
  EXPECT_EQ(back, ROUND_TRIP);

  // One argument a line; those without a blank, tab or quote stand unchanged.
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line not ended";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), ROUND_TRIP.size());
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(ROUND_TRIP[i]);
    if (ROUND_TRIP[i].find_first_of(" \t\"") == std::string::npos)
      EXPECT_EQ(lines[i], ROUND_TRIP[i]);
    else
      EXPECT_EQ(split_windows_args(lines[i].c_str()), std::vector<std::string>{ROUND_TRIP[i]});
  }
  // Text mode: the platform's own line ends.
  std::string bytes = read_text(file, true);
  EXPECT_EQ(bytes.find("\r\n") != std::string::npos, on_windows());
}

TEST_F(host_util, argument_file_bytes_are_those_of_a_text_mode_stream) {
  // The table, a newline inside a quoted argument, and enough plain names to fill the
  // writer's buffer many times over.
  std::vector<std::string> args = ROUND_TRIP;
  args.push_back("line\nbreak");
  args.push_back("\n");
  for (int i = 0; i < 20000; i++)
    args.push_back("objects\\part" + std::to_string(i % 7) + "\\m" + std::to_string(i) + ".obj");
  std::string file = tmp.file("big.arg");
  std::vector<const char *> argv = with_program("link", args);
  write_arg_file(file.c_str(), argv.data());

  std::string reference = tmp.file("reference.arg");
  FILE *f = fopen(reference.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (const std::string &a : args) fprintf(f, "%s\n", quote_windows_arg(a.c_str()).c_str());
  fclose(f);
  std::string expected = read_text(reference, true), got = read_text(file, true);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
}

TEST_F(host_util, argument_file_of_no_arguments_is_empty) {
  std::string file = tmp.file("empty.arg");
  const char *argv[] = {"link", nullptr};
  write_arg_file(file.c_str(), argv);
  EXPECT_EQ(read_text(file, true), "");
}

TEST_F(host_util, argument_file_that_cannot_be_opened_ends_the_run) {
  std::string file = tmp.file("no-such-dir") + PATH_SEPARATOR + "x.arg";
  const char *argv[] = {"link", "a.obj", nullptr};
  EXPECT_EXIT(write_arg_file(file.c_str(), argv), testing::ExitedWithCode(1),
              literal("ipodrive: error: could not open internal argument file\n"));
}

TEST_F(host_util, argument_file_that_cannot_be_written_ends_the_run) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no device that refuses writes on this host";
  const char *argv[] = {"link", "a.obj", nullptr};
  EXPECT_EXIT(write_arg_file("/dev/full", argv), testing::ExitedWithCode(1),
              literal("ipodrive: error: could not write internal argument file\n"));
}

TEST_F(host_util, use_arg_file_lists_the_file_and_fills_the_short_array) {
  std::string file = tmp.file("b.arg");
  const char *argv[] = {"ccback", "-mA", "x y.obj", nullptr};
  const char *short_argv[3] = {"x", "x", "x"};
  use_arg_file(file.c_str(), argv, short_argv);
  EXPECT_STREQ(short_argv[0], "ccback");
  EXPECT_EQ(std::string(short_argv[1]), "@" + file);
  EXPECT_EQ(short_argv[2], nullptr);
  ASSERT_EQ(argvect_count(temp_files), 1);
  EXPECT_EQ(std::string(temp_files->strings[0]), file);
  EXPECT_EQ(temp_files->kinds[0], KIND_FILE);
  EXPECT_EQ(split_windows_args(read_text(file).c_str()),
            (std::vector<std::string>{"-mA", "x y.obj"}));
  free(const_cast<char *>(short_argv[1]));

  keep = true;
  std::string kept = tmp.file("k.arg");
  use_arg_file(kept.c_str(), argv, short_argv);
  free(const_cast<char *>(short_argv[1]));
  EXPECT_EQ(argvect_count(temp_files), 1);
  EXPECT_TRUE(file_exists(kept));
}

TEST_F(host_util, print_only_traces_writes_the_file_and_runs_nothing) {
  trace_level = 1;
  const char *argv[] = {"no-such-linker", "a.obj", "my lib.lib", nullptr};
  testing::internal::CaptureStderr();
  int result = run_program("no-such-linker", argv, true);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(trace, "no-such-linker \\\n    a.obj \\\n    \"my lib.lib\"\n\n");
  ASSERT_EQ(argvect_count(temp_files), 1);
  std::string file = temp_files->strings[0];
  EXPECT_TRUE(file.ends_with(".arg")) << file;
  EXPECT_EQ(split_windows_args(read_text(file).c_str()),
            (std::vector<std::string>{"a.obj", "my lib.lib"}));

  // At exit the file goes, with its trace line.
  testing::internal::CaptureStderr();
  delete_temp_files();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "del " + file + "\n\n");
  EXPECT_FALSE(file_exists(file));
}

TEST_F(host_util, program_name_alone_traces_an_empty_line_and_an_empty_file) {
  trace_level = 1;
  const char *argv[] = {"link", nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program("link", argv, true), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "link \\\n\n");
  ASSERT_EQ(argvect_count(temp_files), 1);
  EXPECT_EQ(read_text(temp_files->strings[0], true), "");
}

TEST_F(host_util, keep_names_the_file_after_the_program_in_the_current_directory) {
  fs::path before = fs::current_path();
  fs::current_path(tmp.path);
  trace_level = 1;
  keep = true;
  const char *program = on_windows() ? "c:\\tools\\bin\\linker.exe" : "/opt/tools/bin/linker.exe";
  const char *argv[] = {program, "a.obj", nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program(program, argv, true), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(argvect_count(temp_files), 0);
  EXPECT_EQ(read_text("linker.arg"), "a.obj\n");
  delete_temp_files();
  EXPECT_TRUE(file_exists("linker.arg"));
  fs::current_path(before);
}

TEST_F(host_util, start_failures_are_reported_and_give_minus_one) {
  const char *argv[] = {"no-such-program-here", "x", nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program("no-such-program-here", argv, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ipodrive: error: could not find 'no-such-program-here'\n");
}

// The recording stub of the test build, by a path the running program understands.
std::string recorder_path() {
  std::string path = test_program("recorder");
  return path.empty() ? path : executable_name(path);
}

// One run as the stub logged it: its arguments and the bytes of each argument file.
struct logged_call {
  std::vector<std::string> args, argfiles;
};

std::vector<logged_call> read_log(const std::string &path) {
  std::string text = read_text(path, true);
  std::vector<logged_call> calls;
  size_t pos = 0;
  auto word = [&]() {
    size_t end = text.find_first_of(" \n", pos);
    std::string w = text.substr(pos, end - pos);
    pos = end + 1;
    return w;
  };
  while (pos < text.size()) {
    std::string tag = word();
    if (tag == "call") {
      word();
      calls.emplace_back();
    } else if (tag == "arg" || tag == "argfile") {
      long length = std::stol(word());
      std::string bytes = length > 0 ? text.substr(pos, length) : "";
      pos += (length > 0 ? length : 0) + 1;
      (tag == "arg" ? calls.back().args : calls.back().argfiles).push_back(bytes);
    } else if (tag != "end") {
      ADD_FAILURE() << "unexpected log line " << tag;
      break;
    }
  }
  return calls;
}

class run_child : public host_util {
 protected:
  void SetUp() override {
    host_util::SetUp();
    stub = recorder_path();
    ASSERT_FALSE(stub.empty()) << "OSTREL_TEST_BIN is not set";
    ASSERT_TRUE(file_exists(stub)) << stub;
    log = tmp.file("stub.log");
    stub_log.set(log);
    stub_exit.set("5");
  }
  std::string stub, log;
  scoped_env stub_log{"STUB_LOG"}, stub_exit{"STUB_EXIT"};
};

TEST_F(run_child, argument_file_reaches_the_child_whole) {
  std::vector<const char *> argv = with_program(stub.c_str(), ROUND_TRIP);
  EXPECT_EQ(run_program(stub.c_str(), argv.data(), true), 5);
  std::vector<logged_call> calls = read_log(log);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 2u);
  ASSERT_EQ(argvect_count(temp_files), 1);
  EXPECT_EQ(calls[0].args[1], std::string("@") + temp_files->strings[0]);
  ASSERT_EQ(calls[0].argfiles.size(), 1u);
  // The stub reads the file as bytes; the reader takes either line end as white space.
  std::string text = calls[0].argfiles[0];
  for (char &c : text)
    if (c == '\r') c = '\n';
  EXPECT_EQ(split_windows_args(text.c_str()), ROUND_TRIP);
}

TEST_F(run_child, direct_arguments_arrive_exactly) {
  // A temporary name under a directory with a blank, as an assembler would be given it.
  scratch_dir spaced;
  std::string blank_dir = spaced.file("with blank");
  fs::create_directory(blank_dir);
  tmp_env.set(blank_dir);
  char *asm_name = make_temp_name("asm");
  std::vector<std::string> args = {"/Ml", asm_name, "quote\"d", "end\\"};
  std::vector<const char *> argv = with_program(stub.c_str(), args);
  EXPECT_EQ(run_program(stub.c_str(), argv.data(), false), 5);
  std::vector<logged_call> calls = read_log(log);
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> expected = {stub};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(calls[0].args, expected);
  remove_temp_directory();
}

// The driver's own tools are looked for beside the running program (here the test
// program, which the build puts beside the stub) before the search path.
TEST_F(run_child, own_tool_is_started_from_the_running_programs_folder) {
  scratch_dir elsewhere;
  fs::path before = fs::current_path();
  fs::current_path(elsewhere.path);  // the Windows search looks here first
  scoped_env path("PATH", elsewhere.path);
  const char *argv[] = {"recorder", "a b", nullptr};
  trace_level = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_own_tool("recorder", argv, false), 5);
  // The trace and the child's argv[0] keep the name as given.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "recorder \\\n    \"a b\"\n\n");
  trace_level = 0;
  std::vector<logged_call> calls = read_log(log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"recorder", "a b"}));

  // Not beside it: the search path, as for any other program; a name with a directory
  // part is started as given, and an empty one is looked for nowhere.
  for (const char *name : {"no-such-tool", "sub/recorder", ""}) {
    SCOPED_TRACE(name);
    const char *other[] = {name, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_own_tool(name, other, false), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ipodrive: error: could not find '") + name + "'\n");
  }
  // Other programs are never looked for there.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program("recorder", argv, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ipodrive: error: could not find 'recorder'\n");
  EXPECT_EQ(read_log(log).size(), 1u);
  fs::current_path(before);
}

TEST_F(run_child, too_long_arguments_are_reported) {
  std::string huge(200000, 'a');
  const char *argv[] = {stub.c_str(), huge.c_str(), nullptr};
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_program(stub.c_str(), argv, false), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ipodrive: error: arguments to '" + stub + "' were too long\n");
}

TEST_F(run_child, exit_status_of_all_bits_set_counts_as_a_failed_start) {
  stub_exit.set("-1");
  const char *argv[] = {stub.c_str(), nullptr};
  testing::internal::CaptureStderr();
  int result = run_program(stub.c_str(), argv, false);
  std::string messages = testing::internal::GetCapturedStderr();
  if (on_windows()) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(messages, "ipodrive: error: '" + stub + "' aborted\n");
  } else {
    EXPECT_EQ(result, 255);  // an exit status holds eight bits here
    EXPECT_EQ(messages, "");
  }
}

}  // namespace
