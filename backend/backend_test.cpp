// The back end's and the assembler's command handling.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ccback_command.h"
#include "ipoasm_command.h"

namespace {

// What the driver gives for -qipo, before the objects.
const std::vector<std::string> DRIVER_OPTIONS = {
    "-mIPOPT_activate",
    "-mIPOPT_ipo_activate",
    "-mIPOPT_link",
    "-mIPOPT_save_il0",
    "-mP1OPT_print_version=FALSE",
    "-mP1OPT_check_stack",
    "-mGLOB_os_target=GLOB_OS_TARGET_WINNT",
    "-mP3OPT_asm_target=P3OPT_ASM_TARGET_MASM5",
    "-mP3OPT_obj_target=P3OPT_OBJ_TARGET_NTCOFF",
    "-mIPOPT_object_files=/tmp/d/t1.txt",
    "-mIPOPT_obj_output_file_name=/tmp/d/t2.obj",
};

std::vector<std::string> with_driver_options(std::vector<std::string> rest) {
  std::vector<std::string> args = DRIVER_OPTIONS;
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back("-mP1OPT_source_file_name=ipo_out.c");
  return args;
}

TEST(ccback_parse, driver_commands_name_the_outputs_and_objects) {
  struct case_ {
    std::vector<std::string> rest;
    std::string obj, as, obj_name;
    std::vector<std::string> objects;
  };
  const case_ cases[] = {
      // -qipo: the object the link uses is the one written.
      {{"-mGLOB_obj_output_file=/tmp/d/t2.obj", "a.obj", "/x/b.obj"},
       "/tmp/d/t2.obj",
       "",
       "/tmp/d/t2.obj",
       {"a.obj", "/x/b.obj"}},
      // -quse_asm: assembly is written, the link uses the assembler's object.
      {{"-mGLOB_as_output_file=/tmp/d/t3.asm", "a.obj"},
       "",
       "/tmp/d/t3.asm",
       "/tmp/d/t2.obj",
       {"a.obj"}},
      // -qipo_s, with options of -qipo_opts= that mean nothing here.
      {{"-mP3OPT_emit_asm_debug_info", "-mA", "-mGLOB_as_output_file=o.asm", "a.obj"},
       "",
       "o.asm",
       "/tmp/d/t2.obj",
       {"a.obj"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.rest.front());
    ccback_command command;
    std::string error;
    ASSERT_EQ(ccback_parse(with_driver_options(c.rest), &command, &error), 0) << error;
    EXPECT_EQ(command.obj_output, c.obj);
    EXPECT_EQ(command.asm_output, c.as);
    EXPECT_EQ(command.obj_name, c.obj_name);
    EXPECT_EQ(command.object_list, "/tmp/d/t1.txt");
    EXPECT_EQ(command.objects, c.objects);
    EXPECT_FALSE(command.keep_given);
  }
}

TEST(ccback_parse, keep_lists_accumulate_and_must_name_symbols) {
  ccback_command command;
  std::string error;
  ASSERT_EQ(ccback_parse({"-mIPOPT_keep_symbols=start,_helper", "-mIPOPT_keep_symbols=x",
                          "-mGLOB_obj_output_file=o.obj", "a.obj"},
                         &command, &error),
            0);
  EXPECT_EQ(command.keep, (std::vector<std::string>{"start", "_helper", "x"}));
  EXPECT_TRUE(ccback_keeps(command, "_start", "start"));
  EXPECT_TRUE(ccback_keeps(command, "_helper", "helper"));
  EXPECT_FALSE(ccback_keeps(command, "_unused", "unused"));
  EXPECT_FALSE(ccback_keeps(command, "_start_2", "start_2"));
  EXPECT_TRUE(ccback_keeps(ccback_command{}, "_unused", "unused"));
}

TEST(ccback_parse, refuses_malformed_commands) {
  struct case_ {
    std::vector<std::string> args;
    std::string error;
  };
  const case_ cases[] = {
      {{"-mGLOB_obj_output_file=", "a.obj"},
       "malformed option '-mGLOB_obj_output_file=': the file name is missing"},
      {{"-mGLOB_obj_output_file=o.obj", "-mIPOPT_object_files=", "a.obj"},
       "malformed option '-mIPOPT_object_files=': the file name is missing"},
      {{"-mIPOPT_keep_symbols=a,,b", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_keep_symbols=a,,b': expected names separated by commas"},
      {{"-mIPOPT_keep_symbols=", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_keep_symbols=': expected names separated by commas"},
      {{"-O2", "-mGLOB_obj_output_file=o.obj", "a.obj"}, "unknown option '-O2'"},
      {{"a.obj"}, "no output named: -mGLOB_obj_output_file= or -mGLOB_as_output_file= is needed"},
      {{"-mGLOB_obj_output_file=o.obj", "-mGLOB_as_output_file=o.asm", "a.obj"},
       "both -mGLOB_obj_output_file= and -mGLOB_as_output_file= given"},
      {{"-mGLOB_obj_output_file=o.obj"}, "no objects to optimize"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.args.front());
    ccback_command command;
    std::string error;
    EXPECT_EQ(ccback_parse(c.args, &command, &error), 1);
    EXPECT_EQ(error, c.error);
  }
}

TEST(ccback_expand_arg_files, reads_the_drivers_quoting_in_place) {
  char dir[] = "/tmp/backend_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/ccback.arg";
  FILE *out = fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  fputs("-mIPOPT_link\n\"/tmp/dir with blank/a.obj\"\nb.obj\n\"say \\\"hi\\\".obj\"\n", out);
  fclose(out);
  std::vector<std::string> expanded, files;
  std::string error;
  EXPECT_EQ(ccback_expand_arg_files({"first", "@" + file, "last"}, &expanded, &files, &error), 0);
  EXPECT_EQ(expanded,
            (std::vector<std::string>{"first", "-mIPOPT_link", "/tmp/dir with blank/a.obj", "b.obj",
                                      "say \"hi\".obj", "last"}));
  remove(file.c_str());
  rmdir(dir);
  expanded.clear();
  EXPECT_EQ(ccback_expand_arg_files({"@" + file}, &expanded, &files, &error), 1);
  EXPECT_EQ(error, file + ": No such file or directory");
}

TEST(ccback_list_name, leaves_out_white_space_the_current_directory_shares) {
  struct case_ {
    std::string name, cwd, listed;
  };
  const std::string long_name(260, 'x');
  const case_ cases[] = {
      {"/tmp/a/b.obj", "/work", "/tmp/a/b.obj"},
      {"/tmp/my dir/b.obj", "/tmp/my dir", "b.obj"},
      {"/tmp/my dir/lib/b.obj", "/tmp/my dir/src", "../lib/b.obj"},
      {"lib/b.obj", "/tmp/my dir", "lib/b.obj"},
      {"sub dir/b.obj", "/tmp/x", ""},
      {"/tmp/my dir/b.obj", "/tmp", ""},
      {"/tmp/tab\there/b.obj", "/tmp/tab\there", "b.obj"},
      {long_name, "/tmp", ""},
      {"/tmp/d/" + long_name.substr(0, 255), "/tmp/d", long_name.substr(0, 255)},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ccback_list_name(c.name, c.cwd), c.listed);
  }
}

TEST(ccback_object_list, puts_the_optimized_object_where_the_first_bitcode_stood) {
  struct case_ {
    std::vector<std::string> objects;
    std::vector<bool> bitcode;
    std::string text;
  };
  const case_ cases[] = {
      {{"a.obj", "b.obj"}, {true, true}, "ipo.obj\n"},
      {{"coff1.obj", "a.obj", "coff2.obj", "b.obj"},
       {false, true, false, true},
       "coff1.obj\nipo.obj\ncoff2.obj\n"},
      {{"coff1.obj", "coff2.obj"}, {false, false}, "ipo.obj\ncoff1.obj\ncoff2.obj\n"},
      // Bitcode is read whole, so its name never reaches the list.
      {{"/w/src dir/a.obj", "/w/dir/lib.obj"}, {true, false}, "ipo.obj\n/w/dir/lib.obj\n"},
      {{"/w/my dir/lib.obj"}, {false}, "ipo.obj\nlib.obj\n"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text, error;
    EXPECT_EQ(ccback_object_list(c.objects, c.bitcode, {"ipo.obj"}, "/w/my dir", &text, &error), 0)
        << error;
    EXPECT_EQ(text, c.text);
  }
  std::string text, error;
  EXPECT_EQ(ccback_object_list({"a.obj", "/w/other dir/lib.obj"}, {true, false}, {"ipo.obj"},
                               "/w/my dir", &text, &error),
            1);
  EXPECT_EQ(error,
            "object '/w/other dir/lib.obj' cannot go in the object list: its name holds white "
            "space or is longer than 259 characters, also relative to the current directory");
}

TEST(ipoasm_parse, reads_the_positional_fields) {
  struct case_ {
    std::vector<std::string> args;
    std::string source, object;
  };
  const case_ cases[] = {
      {{"/Ml", "/t", "/tmp/d/t3.asm", ",", "/tmp/d/t2.obj", ",", "nul", ",", "nul", ","},
       "/tmp/d/t3.asm",
       "/tmp/d/t2.obj"},
      {{"/ML", "/T", "x.asm", ",", "y.obj"}, "x.asm", "y.obj"},
      {{"dir.v1/x.asm", ",", ",", "NUL"}, "dir.v1/x.asm", "dir.v1/x.obj"},
      {{"dir.v1/x"}, "dir.v1/x", "dir.v1/x.obj"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.args.front());
    ipoasm_command command;
    std::string error;
    ASSERT_EQ(ipoasm_parse(c.args, &command, &error), 0) << error;
    EXPECT_EQ(command.source, c.source);
    EXPECT_EQ(command.object, c.object);
  }
}

TEST(ipoasm_parse, refuses_what_it_cannot_do) {
  struct case_ {
    std::vector<std::string> args;
    std::string error;
  };
  const case_ cases[] = {
      {{}, "no source file named"},
      {{",", "x.obj"}, "no source file named"},
      {{"/Zi", "x.asm"}, "unknown option '/Zi'"},
      {{"x.asm", ",", "x.obj", ",", "x.lst"},
       "cannot write 'x.lst': listings are not made; name nul"},
      {{"x.asm", ",", "x.obj", "y.obj"}, "more than one name in field 2"},
      {{"x.asm", ",", "x.obj", ",", "nul", ",", "nul", ",", "extra"}, "too many fields"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.error);
    ipoasm_command command;
    std::string error;
    EXPECT_EQ(ipoasm_parse(c.args, &command, &error), 1);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
