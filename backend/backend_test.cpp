// The back end's and the assembler's command handling.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <filesystem>

#include "backend_outputs.h"
#include "ccback_command.h"
#include "ipoasm_command.h"
#include "test_support.h"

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

// The case's own arguments go between the fixed options and one last option, so every command
// built here also checks that options are accepted after the objects.
std::vector<std::string> with_driver_options(std::vector<std::string> rest) {
  std::vector<std::string> args = DRIVER_OPTIONS;
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back("-mP1OPT_source_file_name=ipo_out.c");
  return args;
}

// The name of the object in the list comes from -mIPOPT_obj_output_file_name= among the fixed
// options, not from the output option. It is therefore /tmp/d/t2.obj in every case, also where
// only assembly is written and obj_output stays empty.
TEST(ccback_parse, driver_commands_name_the_outputs_and_objects) {
  struct case_ {
    std::vector<std::string> rest;
    std::string obj, as, obj_name;
    std::vector<std::string> objects;
    // Cases that give no -mIPOPT_linker_args= leave this out and so expect an empty name, which
    // backend_main takes to mean that no link follows.
    std::string linker_args = "";
  };
  const case_ cases[] = {
      // -qipo with the link's arguments.
      {{"-mIPOPT_linker_args=/tmp/d/t4.txt", "-mGLOB_obj_output_file=/tmp/d/t2.obj", "a.obj"},
       "/tmp/d/t2.obj",
       "",
       "/tmp/d/t2.obj",
       {"a.obj"},
       "/tmp/d/t4.txt"},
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
    EXPECT_EQ(command.linker_args, c.linker_args);
    // No case names a symbol to keep, so anything in the list would have come from a misread
    // option.
    EXPECT_TRUE(command.keep.empty());
  }
}

// Names from repeated options are added in the order given: "start,_helper" and then "x" make
// three entries. The second argument of ccback_keeps is the symbol as the linker sees it and the
// third the name in the source, and a match with either keeps the symbol.
TEST(ccback_parse, keep_lists_accumulate_and_must_name_symbols) {
  ccback_command command;
  std::string error;
  ASSERT_EQ(ccback_parse({"-mIPOPT_keep_symbols=start,_helper", "-mIPOPT_keep_symbols=x",
                          "-mGLOB_obj_output_file=o.obj", "a.obj"},
                         &command, &error),
            0);
  EXPECT_EQ(command.keep, (std::vector<std::string>{"start", "_helper", "x"}));
  // The entry "start" matches the source name here, while in the next check "_helper" matches the
  // linker's name.
  EXPECT_TRUE(ccback_keeps(command, "_start", "start"));
  EXPECT_TRUE(ccback_keeps(command, "_helper", "helper"));
  EXPECT_FALSE(ccback_keeps(command, "_unused", "unused"));
  // Names are compared whole: "start" in the list does not keep "start_2", which merely begins
  // with it.
  EXPECT_FALSE(ccback_keeps(command, "_start_2", "start_2"));
  // An empty list restricts nothing, so every symbol is kept. Without this rule a command with no
  // keep option would hide the whole program.
  EXPECT_TRUE(ccback_keeps(ccback_command{}, "_unused", "unused"));
}

// 256 is the highest number accepted, and a later option replaces an earlier one. "07" is read as
// decimal 7, its leading zero having no effect.
TEST(ccback_parse, takes_a_number_of_partitions_and_a_report_of_times) {
  ccback_command command;
  std::string error;
  ASSERT_EQ(ccback_parse({"-mIPOPT_partitions=256", "-mIPOPT_partitions=07", "-mIPOPT_report_times",
                          "-mGLOB_obj_output_file=o.obj", "a.obj"},
                         &command, &error),
            0)
      << error;
  EXPECT_EQ(command.partitions, 7);
  EXPECT_TRUE(command.report_times);
  // Zero cannot be given as an option, so it is free to mean that no number was asked for.
  // backend_main then derives one from the count of instructions.
  EXPECT_EQ(ccback_command{}.partitions, 0);  // as the program's size says
}

// The database name is optional, but an equals sign promises one: "-mIPOPT_prof_use" alone leaves
// prof_use_file empty, while "-mIPOPT_prof_use=" is an error. Making a profile and using one
// exclude each other, as backend_main runs a single profile step on each module.
TEST(ccback_parse, profile_options) {
  struct case_ {
    std::vector<std::string> options;
    bool gen, use;
    std::string file, error;
  };
  const case_ cases[] = {
      {{"-mIPOPT_prof_gen"}, true, false, "", ""},
      {{"-mIPOPT_prof_use"}, false, true, "", ""},
      {{"-mIPOPT_prof_use=p/x.dpi"}, false, true, "p/x.dpi", ""},
      {{"-mIPOPT_prof_use="},
       false,
       false,
       "",
       "malformed option '-mIPOPT_prof_use=': the file name is missing"},
      {{"-mIPOPT_prof_gen", "-mIPOPT_prof_use"},
       false,
       false,
       "",
       "-mIPOPT_prof_gen and -mIPOPT_prof_use cannot be given together"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = c.options;
    // An output and an object complete the command, so that a refusal can only come from the
    // profile options.
    args.insert(args.end(), {"-mGLOB_obj_output_file=o.obj", "a.obj"});
    ccback_command command;
    std::string error;
    EXPECT_EQ(ccback_parse(args, &command, &error), c.error.empty() ? 0 : 1);
    EXPECT_EQ(error, c.error);
    // After a refusal only the status and the message count; what the command holds by then is not
    // checked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(command.prof_gen, c.gen);
    EXPECT_EQ(command.prof_use, c.use);
    EXPECT_EQ(command.prof_use_file, c.file);
  }
}

// The messages are compared in full, because they must quote the option as the user wrote it. An
// output option with an empty name is reported as such and not as a missing output. The limits of
// the partition count are tried from just outside, with 0 and 257, and "4x" shows that a number
// followed by other text is not cut short to 4.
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
      {{"-mGLOB_obj_output_file=o.obj", "-mIPOPT_linker_args=", "a.obj"},
       "malformed option '-mIPOPT_linker_args=': the file name is missing"},
      {{"-mIPOPT_keep_symbols=a,,b", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_keep_symbols=a,,b': expected names separated by commas"},
      {{"-mIPOPT_keep_symbols=", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_keep_symbols=': expected names separated by commas"},
      {{"-mIPOPT_partitions=0", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_partitions=0': expected a number of partitions from 1 to 256"},
      {{"-mIPOPT_partitions=257", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_partitions=257': expected a number of partitions from 1 to 256"},
      {{"-mIPOPT_partitions=4x", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_partitions=4x': expected a number of partitions from 1 to 256"},
      {{"-mIPOPT_partitions=", "-mGLOB_obj_output_file=o.obj", "a.obj"},
       "malformed option '-mIPOPT_partitions=': expected a number of partitions from 1 to 256"},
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

// The arguments of the file take the place of its @ word, between "first" and "last". Each line is
// one argument; double quotes let it hold blanks, and a backslash before a quote makes that quote
// part of the name.
TEST(ccback_expand_arg_files, reads_the_drivers_quoting_in_place_and_names_the_files) {
  // mkdtemp writes the name it chose over the six X characters, so this must be an array that can
  // be changed, not a pointer to a literal.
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
  // The files read are handed back because they are inputs too: backend_main refuses an output
  // that would replace one of them.
  EXPECT_EQ(files, (std::vector<std::string>{file}));
  // The file goes first, since rmdir removes only an empty directory. Its absence also sets up the
  // last check, which asks for the same path again and expects the system's reason after the name.
  remove(file.c_str());
  rmdir(dir);
  expanded.clear();
  EXPECT_EQ(ccback_expand_arg_files({"@" + file}, &expanded, &files, &error), 1);
  EXPECT_EQ(error, file + ": No such file or directory");
}

// The last line needs no line end, as "b.obj" in the second case shows. A backslash that is not
// before a quote stays as it is, so quoted Windows paths come through unchanged.
TEST(ccback_split_arg_file, takes_a_carriage_return_before_a_line_end_as_part_of_it) {
  struct case_ {
    std::string text;
    std::vector<std::string> args;
  };
  const case_ cases[] = {
      {"main.obj\r\n-mGLOB_obj_output_file=o.obj\r\n",
       {"main.obj", "-mGLOB_obj_output_file=o.obj"}},
      {"\"dir with blank\\a.obj\"\r\nb.obj", {"dir with blank\\a.obj", "b.obj"}},
      // Elsewhere a carriage return is an ordinary character.
      {"a\rb.obj\n", {"a\rb.obj"}},
      {"last.obj\r", {"last.obj\r"}},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ccback_split_arg_file(c.text), c.args);
  }
}

// A directory, a missing file and a file with a NUL byte each get a message of their own that
// begins with the path.
TEST(ccback_read_arg_file, reads_regular_files_only) {
  scratch_dir dir("ccback_args");
  std::string file = dir.add_file("args.txt", "a.obj\r\nb.obj\r\n");
  std::vector<std::string> args;
  std::string error;
  ASSERT_EQ(ccback_read_arg_file(file, &args, &error), 0) << error;
  EXPECT_EQ(args, (std::vector<std::string>{"a.obj", "b.obj"}));
  // The length is given because the text would otherwise end at its NUL: five characters, the NUL
  // and five more make 11.
  std::string nul = dir.add_file("nul.txt", std::string("a.obj\0b.obj", 11));
  const std::pair<std::string, std::string> failures[] = {
      {dir.path, dir.path + ": not a regular file"},
      {dir.file("missing.txt"), dir.file("missing.txt") + ": No such file or directory"},
      {nul, nul + ": holds a NUL byte, which no argument file does"},
  };
  for (const auto &[path, message] : failures) {
    SCOPED_TRACE(path);
    // The vector still holds the two arguments read above, so only the status and the message are
    // checked here.
    EXPECT_EQ(ccback_read_arg_file(path, &args, &error), 1);
    EXPECT_EQ(error, message);
  }
}

// The suffix begins at the last dot of the file name itself. "a.b.obj" becomes "a.b.2.obj", and
// the dot in "dir.v1/x" belongs to the directory, so the number goes at the end. These names are
// made for the objects after the first, which the link finds through the object list.
TEST(ccback_extra_object_name, puts_the_number_before_the_suffix) {
  const std::pair<std::string, std::string> cases[] = {
      {"d/x1.obj", "d/x1.2.obj"},
      {"x1", "x1.2"},
      {"dir.v1/x", "dir.v1/x.2"},
      {"a.b.obj", "a.b.2.obj"},
  };
  for (const auto &[name, extra] : cases) EXPECT_EQ(ccback_extra_object_name(name, 2), extra);
}

// The hard link, the symbolic link and the path through "sub/.." all lead to the existing input
// and are caught by file identity. In the last case neither output exists, so only the resolved
// paths can show that they are one file. Messages quote each path as it was given, not as it was
// resolved.
TEST(ccback_check_outputs, refuses_an_output_that_is_an_input_or_another_output) {
  scratch_dir dir("ccback_outputs");
  std::string input = dir.add_file("in.obj");
  std::filesystem::create_hard_link(input, dir.file("hard.obj"));
  std::filesystem::create_symlink(input, dir.file("soft.obj"));
  // The directory must exist for the paths that go through "sub/.." to lead to the input.
  std::filesystem::create_directory(dir.file("sub"));
  struct case_ {
    std::vector<std::string> outputs;
    std::string error;
  };
  const case_ cases[] = {
      {{dir.file("out.obj"), dir.file("list.txt")}, ""},
      {{input, dir.file("list.txt")},
       "output '" + input + "' is the input '" + input + "': nothing written"},
      {{dir.file("out.obj"), dir.file("hard.obj")},
       "output '" + dir.file("hard.obj") + "' is the input '" + input + "': nothing written"},
      {{dir.file("soft.obj")},
       "output '" + dir.file("soft.obj") + "' is the input '" + input + "': nothing written"},
      {{dir.file("sub/../in.obj")},
       "output '" + dir.file("sub/../in.obj") + "' is the input '" + input + "': nothing written"},
      {{dir.file("out.obj"), dir.file("sub/../out.obj")},
       "outputs '" + dir.file("out.obj") + "' and '" + dir.file("sub/../out.obj") +
           "' are the same file: nothing written"},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.outputs.back());
    std::string error;
    EXPECT_EQ(ccback_check_outputs(c.outputs, {input}, &error), c.error.empty() ? 0 : 1);
    EXPECT_EQ(error, c.error);
  }
}

// Files are written in order and each is replaced on its own, so a failure does not bring back the
// ones already replaced. What is checked is that each file is whole, either old or new.
TEST(ccback_write_outputs, replaces_whole_files_and_refuses_what_is_not_one) {
  scratch_dir dir("ccback_write");
  std::string old = dir.add_file("o.obj", "old");
  std::string error;
  ASSERT_EQ(ccback_write_outputs({{old, "new"}, {dir.file("l.txt"), "o.obj\n"}}, &error), 0)
      << error;
  EXPECT_EQ(read_text(old, true), "new");
  EXPECT_EQ(read_text(dir.file("l.txt"), true), "o.obj\n");
  // A directory in the way of the second file: the first one is written, the second
  // named, and nothing of the attempt is left beside it.
  std::filesystem::create_directory(dir.file("d.obj"));
  EXPECT_EQ(ccback_write_outputs({{old, "newer"}, {dir.file("d.obj"), "x"}}, &error), 1);
  EXPECT_EQ(error, "cannot write '" + dir.file("d.obj") + "': Is a directory");
  // The first file was already installed when the second failed, so it holds the new text although
  // the call returned 1.
  EXPECT_EQ(read_text(old, true), "newer");
  size_t entries = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path)) (void)entry, entries++;
  // The entries are o.obj, l.txt and the directory d.obj. A temporary file left behind by the
  // failed write would make a fourth.
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(ccback_write_outputs({{"/dev/null", "x"}}, &error), 1);
  EXPECT_EQ(error, "cannot write '/dev/null': not a regular file");
  // A file renamed over the device would have left a regular file in its place, so the refusal has
  // to come before that step.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// A name that can be listed is returned unchanged. Otherwise the path relative to the current
// directory is tried, and an empty result means that this does not fit either. From "/tmp",
// "/tmp/my dir/b.obj" becomes "my dir/b.obj", which still holds a blank, while from "/tmp/my dir"
// it is just "b.obj". A tab counts as white space too.
TEST(ccback_list_name, leaves_out_white_space_the_current_directory_shares) {
  struct case_ {
    std::string name, cwd, listed;
  };
  // One character over the limit of 259, and no relative form makes it shorter. In the last case
  // the full path has 7 + 255 = 262 characters, but the relative one has 255 and fits.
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

// The optimized object takes the line of the first bitcode object and later bitcode objects get no
// line, which keeps the order of the others for the link. With no bitcode among the objects it
// goes first, since library members may still have given it code.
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
    // The current directory holds a blank on purpose: "/w/my dir/lib.obj" can be listed only as
    // "lib.obj".
    EXPECT_EQ(ccback_object_list(c.objects, c.bitcode, {"ipo.obj"}, "/w/my dir", &text, &error), 0)
        << error;
    EXPECT_EQ(text, c.text);
  }
  std::string text, error;
  // Seen from "/w/my dir" the second object is "../other dir/lib.obj", which still holds a blank.
  // It is not bitcode, so the link needs its name and the whole list is refused rather than
  // written without it.
  EXPECT_EQ(ccback_object_list({"a.obj", "/w/other dir/lib.obj"}, {true, false}, {"ipo.obj"},
                               "/w/my dir", &text, &error),
            1);
  EXPECT_EQ(error,
            "object '/w/other dir/lib.obj' cannot go in the object list: its name holds white "
            "space or is longer than 259 characters, also relative to the current directory");
}

// Commas separate the fields, source first and object second, and options are taken in either
// case. When the object field is empty or absent, its name is made from the source: "dir.v1/x.asm"
// gives "dir.v1/x.obj". "dir.v1/x" has no suffix to replace, as its dot is in the directory, so
// ".obj" is added. The comma that ends the first case opens a fifth field, which is accepted
// because it stays empty.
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

// Fields are counted from 1 in the messages, so the two names after the first comma are in field
// 2. The third field may say nul but not name a file, and text in a fifth field is refused.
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
    // The message labels the case here because the first one has no arguments, and front() of an
    // empty vector is undefined.
    SCOPED_TRACE(c.error);
    ipoasm_command command;
    std::string error;
    EXPECT_EQ(ipoasm_parse(c.args, &command, &error), 1);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
