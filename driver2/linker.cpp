// The linker driver: command-line reading, driver options, usage and version texts, the
// link run and the multi-file optimization step.
#include "linker.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drvutils.h"
#include "hostutil.h"
#include "object_list.h"
#include "platform.h"
#include "version.h"

// The path that internal-error reports of this module name.
static const char MODULE[] = "driver2/linker.cpp";

// The word reader counts in int, so an argument file stays below INT_MAX bytes.
constexpr long long ARG_FILE_MAX = INT_MAX - 1;

const char *link_name = DEFAULT_LINKER;
const char *asm_name = DEFAULT_ASSEMBLER;
bool do_ipo = false;
int ipo_mode = 0;
char ipo_src_type = 'c';
argvect ipo_opts;
bool ipo_opts_given = false;
const char *ipo_out = nullptr;
const char *ipo_list = nullptr;
bool use_asm = false;

// What a multi-file link asks of the back end first, then the fixed back-end option
// words, and the assembler's options.
constexpr const char *IPO_LINK_OPTIONS[] = {"-mIPOPT_activate", "-mIPOPT_ipo_activate",
                                            "-mIPOPT_link", "-mIPOPT_save_il0",
                                            "-mP1OPT_print_version=FALSE"};
static const char ipo_default_opts[] =
    "-mP1OPT_check_stack -mGLOB_os_target=GLOB_OS_TARGET_WINNT "
    "-mP3OPT_asm_target=P3OPT_ASM_TARGET_MASM5 -mP3OPT_obj_target=P3OPT_OBJ_TARGET_NTCOFF ";
static const char asm_options[] = "/Ml /t";

static argvect *new_argvect() {
  argvect *v = static_cast<argvect *>(drv_malloc(sizeof(argvect)));
  argvect_init(v);
  return v;
}

static void release_argvect(argvect *v) {
  argvect_free(v);
  free(v);
}

// ---- start and end

void lnk_startup() {
  argvect_init(temp_files);
  argvect_init(&ipo_opts);
  trace_level = 0;
  atexit(lnk_cleanup);
}

void lnk_cleanup() {
  delete_temp_files();
  argvect_free(temp_files);
  argvect_free(&ipo_opts);
}

// ---- reading the command line

argvect *lnk_command_line(int argc, char **argv) {
  argvect *v = lnk_argvect_from_argv(argc, argv);
  v = lnk_expand_arg_files(v);
  v = lnk_classify(v);
  v = lnk_parse_options(v);
  v->strings[0] = link_name;
  return v;
}

argvect *lnk_argvect_from_argv(int argc, char **argv) {
  argvect *v = new_argvect();
  // Entry 0 is always there: it becomes the linker's name, so an empty invocation name
  // must not let the first real argument take its place.
  const char *self = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "ipodrive";
  argvect_add(v, self, KIND_PLAIN);
  for (int i = 1; i < argc; i++) argvect_add(v, argv[i], KIND_PLAIN);
  return v;
}

argvect *lnk_expand_arg_files(argvect *vector) {
  argvect *v = new_argvect();
  argvect_add(v, vector->strings[0], vector->kinds[0]);
  for (int i = 1; i < vector->count; i++) {
    const char *arg = vector->strings[i];
    // Words read from a file are not looked at again: "@" inside a file is literal.
    if (arg[0] == '@')
      lnk_read_arg_file(arg + 1, v);
    else
      argvect_add(v, arg, KIND_PLAIN);
  }
  release_argvect(vector);
  return v;
}

void lnk_read_arg_file(const char *path, argvect *vector) {
  char *text = lnk_read_file(path);
  if (!text) {
    drv_error("unable to open argument file '%s'.", path);
    drv_exit(1);
  }
  // The vector's strings point into the buffer, which therefore lives until the end.
  lnk_split_words(text, vector);
}

char *lnk_read_file(const char *path) {
  // Asked first, because a directory opens on some hosts and then claims a huge size, and
  // a size beyond the reader's int positions would be read as nothing.
  int64_t bytes = 0;
  int err = file_size(path, &bytes);
  if (err == EISDIR) {
    drv_error("argument file '%s' is a directory", path);
    drv_exit(1);
  }
  if (err == 0 && bytes > ARG_FILE_MAX) {
    drv_error("argument file '%s' is too large", path);
    drv_exit(1);
  }
  FILE *f = fopen(path, "rb");
  if (!f) return nullptr;
  if (fseek(f, 0, SEEK_END) != 0) {
    drv_error("couldn't seek to end of file '%s'", path);
    drv_exit(1);
  }
  long size = ftell(f);
  if (size == -1) {
    drv_error("couldn't determine file size for '%s'", path);
    drv_exit(1);
  }
  fclose(f);
  if (size > ARG_FILE_MAX) {
    drv_error("argument file '%s' is too large", path);
    drv_exit(1);
  }
  // Read again in text mode so that line ends arrive as single newlines; the byte size
  // is an upper bound of the text's length.
  f = fopen(path, "r");
  if (!f) return nullptr;
  char *text = static_cast<char *>(drv_malloc(static_cast<size_t>(size) + 1));
  // One block read: the text-mode translation still applies, and a file that shrank
  // meanwhile simply gives fewer characters.
  size_t n = fread(text, 1, static_cast<size_t>(size), f);
  text[n] = '\0';
  fclose(f);
  return text;
}

void lnk_split_words(char *text, argvect *vector) {
  int position = 0;
  int length = static_cast<int>(strlen(text));
  while (position < length && text[position] != '\0') {
    if (isspace(static_cast<unsigned char>(text[position]))) {
      position++;
      continue;
    }
    int start = position;
    lnk_next_word(text, &position);
    argvect_add(vector, text + start, KIND_PLAIN);  // an empty word ("") is dropped
  }
}

// The characters at which the word reader has to decide something (besides the NUL);
// every other one is copied as it stands, so runs of them are measured at once. A
// backslash matters only before a quote, so it stays in the run (paths are full of
// them) and is looked at when the run stops at the quote.
static const char WORD_SPECIAL[] = "\" \t\n\r";

void lnk_next_word(char *text, int *position) {
  int r = *position, w = *position;
  bool in_quotes = false;
  for (;;) {
    size_t run = strcspn(text + r, WORD_SPECIAL);
    if (w != r) memmove(text + w, text + r, run);  // nothing removed yet: nothing to move
    r += static_cast<int>(run);
    w += static_cast<int>(run);
    char c = text[r];
    if (c == '\0') break;
    if (c == '"' && run > 0 && text[w - 1] == '\\') {
      text[w - 1] = '"';  // backslash and quote: a literal quote; the quoting state stays
      r++;
    } else if (c == '"') {
      in_quotes = !in_quotes;
      r++;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      break;
    } else if (c == '\n' || (c == '\r' && text[r + 1] == '\n')) {
      // A line end closes an open quote too. A carriage return before it belongs to the
      // line end, as a text-mode read on Windows makes it, so files written there read
      // the same everywhere.
      break;
    } else {
      text[w++] = text[r++];  // a blank or tab inside quotes
    }
  }
  for (int i = w; i <= r; i++) text[i] = '\0';
  *position = r + 1;
}

// Whether path names a file that is not a directory.
static bool file_exists(const char *path) {
  int64_t unused = 0;
  return file_size(path, &unused) == 0;
}

int lnk_kind_of(const char *arg, bool slash_begins_paths, bool o_is_object,
                bool (*exists)(const char *)) {
  bool option = arg[0] == '-' || arg[0] == '/';
  if (arg[0] == '/' && slash_begins_paths) {
    // A second '/' before any ':' or '=' makes a path ("/home/me/a.obj"), where an option
    // has its value after the colon or equals sign ("/LIBPATH:/usr/lib", "/qipo_out=/x").
    size_t head = strcspn(arg + 1, ":=");
    const char *second = static_cast<const char *>(memchr(arg + 1, '/', head));
    if (second || exists(arg)) option = false;
  }
  if (option) return KIND_OPTION;
  if (has_suffix(arg, "obj") || (o_is_object && has_suffix(arg, "o"))) return KIND_OBJECT;
  return KIND_FILE;
}

argvect *lnk_classify(argvect *vector) {
  for (int i = 1; i < vector->count; i++)
    vector->kinds[i] =
        lnk_kind_of(vector->strings[i], SLASH_BEGINS_PATHS, O_SUFFIX_IS_OBJECT, file_exists);
  return vector;
}

// ---- driver options

// A "-q" or "/q" option (either case) is the driver's own.
static bool is_driver_option(const argvect *vector, int i) {
  const char *arg = vector->strings[i];
  return vector->kinds[i] == KIND_OPTION && (arg[1] == 'q' || arg[1] == 'Q');
}

argvect *lnk_parse_options(argvect *vector) {
  argvect *v = new_argvect();
  // Every argument but the driver's options is kept: room for exactly those is made at
  // once, with the capacity that adding them one by one gives.
  int kept = 1;
  for (int i = 1; i < vector->count; i++)
    if (!is_driver_option(vector, i)) kept++;
  argvect_reserve(v, kept);
  argvect_add(v, vector->strings[0], vector->kinds[0]);
  for (int i = 1; i < vector->count; i++) {
    const char *arg = vector->strings[i];
    if (!is_driver_option(vector, i)) {
      argvect_add(v, arg, vector->kinds[i]);
      continue;
    }
    // The body follows "-q" or "/q"; options ending in "=" take the rest as their value,
    // as typed. First match wins, so "ipo_opts=" and the like come before "ipo".
    const char *body = arg + 2;
    const char *value;
    if (lnk_option_value(body, "link_name=", &value)) {
      link_name = value;
    } else if (lnk_option_value(body, "asm_name=", &value)) {
      asm_name = value;
    } else if (lnk_option_value(body, "ipo_opts=", &value)) {
      // Accumulates; "@file" reads the words of an argument file.
      if (value[0] == '@')
        lnk_read_arg_file(value + 1, &ipo_opts);
      else
        argvect_add_words(&ipo_opts, value);
      ipo_opts_given = true;
    } else if (lnk_option_value(body, "ipo_src_type=", &value)) {
      // Exactly "c", or anything that starts with a lower-case f.
      if (strcmp(value, "c") == 0 || value[0] == 'f') {
        ipo_src_type = value[0];
      } else {
        drv_warning("invalid source language, C/C++ assumed");
        ipo_src_type = 'c';
      }
    } else if (lnk_option_value(body, "ipo_out=", &value)) {
      ipo_out = value;
    } else if (lnk_option_value(body, "ipo_list=", &value)) {
      ipo_list = value;
    } else if (lnk_option_is(body, "ipo")) {
      do_ipo = true;
    } else if (lnk_option_is(body, "ipo_c")) {
      do_ipo = true;
      ipo_mode = 1;
    } else if (lnk_option_is(body, "ipo_s")) {
      do_ipo = true;
      ipo_mode = 2;
    } else if (lnk_option_is(body, "trace")) {
      trace_level = 1;
    } else if (lnk_option_is(body, "tracex")) {
      trace_level = 2;
    } else if (lnk_option_is(body, "use_asm")) {
      use_asm = true;
    } else if (lnk_option_is(body, "keep")) {
      keep = true;
    } else if (lnk_option_is(body, "help")) {
      lnk_usage();
      drv_exit(1);
    } else if (lnk_option_is(body, "v")) {
      // The banner, then the run goes on.
      lnk_version("Linker Driver");
    } else {
      drv_warning("ignoring unknown option '%s'", arg);
    }
  }
  release_argvect(vector);
  return v;
}

bool lnk_option_is(const char *body, const char *name) { return lnk_stricmp(body, name) == 0; }

bool lnk_option_value(const char *body, const char *key, const char **value) {
  int n = static_cast<int>(strlen(key));
  if (lnk_strnicmp(body, key, n) != 0) return false;
  *value = body + n;
  return true;
}

static int compare_lowered(const char *a, const char *b, int *n, bool counted) {
  while (*a && *b && (!counted || *n > 0)) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca > cb ? 1 : -1;
    a++;
    b++;
    if (counted) --*n;
  }
  if (counted && *n == 0) return 0;
  return *a ? 1 : *b ? -1 : 0;
}

int lnk_stricmp(const char *a, const char *b) {
  if (!a || !b) drv_internal_error("lnk_stricmp got null ptr", MODULE, __LINE__);
  int unused = 0;
  return compare_lowered(a, b, &unused, false);
}

int lnk_strnicmp(const char *a, const char *b, int n) {
  if (!a || !b) drv_internal_error("lnk_strnicmp got null ptr", MODULE, __LINE__);
  return compare_lowered(a, b, &n, true);
}

// ---- usage and version

void lnk_usage() {
  printf(
      "Usage: %s [<Ostrel options>] <normal linker command-line>\n"
      "\n"
      "Ostrel options are case-insensitive and may be any of the following:\n"
      "  -qipo                        enable multi-file interprocedural optimization\n"
      "  -qipo_src_type={c|f}         specify source language of objects\n"
      "* -qasm_name=filename          change the assembler name (for -quse_asm)\n"
      "* -qlink_name=filename         change the linker name\n"
      "* -qipo_list=filename          change filename of object list from back-end\n"
      "* -qipo_out=filename           change filename produced by -qipo_c or -qipo_s\n"
      "* -qipo_c                      enable -qipo, produce ipo_out.%s; don't link\n"
      "* -qipo_s                      enable -qipo, produce ipo_out.%s; don't link\n"
      "* -qipo_opts={opts|@filename}  specify back-end options\n"
      "* -qtrace                      print commands to be executed; don't execute\n"
      "* -qtracex                     print commands to be executed; execute\n"
      "* -quse_asm                    use assembler to generate intermediate object\n"
      "  -qhelp                       print usage message\n"
      "  -qv                          print version information\n"
      "  NOTE: Internal options are marked by an asterisk ('*').\n"
      "\n",
      prog_name, "obj", "asm");
}

void lnk_version(const char *tool) {
  fprintf(stderr, "Ostrel %s Version 2.x\n", tool);
  fprintf(stderr, "Built %s %s by %s on %s in %s\n", LNK_BUILD_DATE, LNK_BUILD_TIME, LNK_BUILD_USER,
          LNK_BUILD_HOST, LNK_BUILD_DIR);
  fputs(
      "Copyright (C) 2026 Ostrel. Licensed under the Apache License, Version 2.0.\n"
      "Distributed on an \"AS IS\" BASIS, WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND.\n",
      stderr);
  fflush(stderr);
}

// ---- the link run

int lnk_execute(argvect *vector) {
  int status = do_ipo ? lnk_ipo(vector) : 0;
  if (status != 0) return status;
  fprintf(stderr, "%s: executing '%s'\n", prog_name, link_name);
  return run_program(link_name, argvect_items(vector), true);
}

// ---- the multi-file optimization step

int lnk_ipo(argvect *vector) {
  const char *back_end = ipo_src_type == 'c' ? "ccback" : "ftback";
  fprintf(stderr, "%s: performing multi-file optimizations (IPO)\n", prog_name);

  argvect objects;
  argvect_init(&objects);
  for (int i = 1; i < vector->count; i++)
    if (vector->kinds[i] == KIND_OBJECT)
      argvect_add(&objects, vector->strings[i], vector->kinds[i]);
  if (argvect_count(&objects) == 0) {
    argvect_free(&objects);
    drv_error("no objects specified for multi-file optimization.");
    return 1;
  }

  argvect command;
  argvect_init(&command);
  argvect_add(&command, back_end, KIND_FILE);
  for (const char *option : IPO_LINK_OPTIONS) argvect_add(&command, option, KIND_OPTION);
  argvect_add_words(&command, ipo_default_opts);
  if (ipo_opts_given) argvect_add_all(&command, &ipo_opts);
  if (!ipo_list) {
    char *name = make_temp_name("txt");
    ipo_list = name;
    argvect_add(temp_files, name, KIND_FILE);
  }
  argvect_add(&command, drv_strcat("-mIPOPT_object_files=", ipo_list), KIND_OPTION);
  const char *asm_file = nullptr;
  const char *obj_file = nullptr;
  lnk_ipo_outputs(&command, &asm_file, &obj_file);
  if (ipo_mode == 0)
    argvect_add(&command, drv_strcat("-mIPOPT_linker_args=", lnk_ipo_linker_args(vector)),
                KIND_OPTION);
  for (int i = 0; i < objects.count; i++) argvect_add(&command, objects.strings[i], KIND_OBJECT);
  argvect_free(&objects);

  int status = run_own_tool(back_end, argvect_items(&command), true);
  argvect_free(&command);

  if (status == 0 && use_asm) {
    if (!asm_file) drv_internal_error("use_asm got NULL ipo_asm_name", MODULE, __LINE__);
    status = lnk_ipo_assemble(asm_file, obj_file);
  }
  if (status != 0) {
    drv_error("problem during multi-file optimization compilation.");
    return status;
  }
  if (ipo_mode == 1 || ipo_mode == 2) {
    drv_warning("multi-file optimization %s file produced; no link.",
                ipo_mode == 1 ? "object" : "assembly");
    drv_exit(0);
  }

  FILE *list = fopen(ipo_list, "r");
  if (!list) {
    drv_error("couldn't open multi-file optimizations object list.");
    return 1;
  }
  std::string word;
  if (!object_list_next(list, &word)) {
    fclose(list);
    drv_error("empty multi-file optimizations object list.");
    return 1;
  }
  argvect linked;
  argvect_init(&linked);
  argvect_add(&linked, vector->strings[0], vector->kinds[0]);
  // The listed objects come first, then every other argument in the user's order. Those
  // the back end wrote in the run's private directory besides the optimized object are
  // deleted with it.
  do {
    char *name = drv_strdup(word.c_str());
    argvect_add(&linked, name, KIND_OBJECT);
    claim_temp_file(name);
  } while (object_list_next(list, &word));
  fclose(list);
  for (int i = 1; i < vector->count; i++)
    if (vector->kinds[i] != KIND_OBJECT) argvect_add(&linked, vector->strings[i], vector->kinds[i]);

  argvect_free(vector);
  argvect_init(vector);
  argvect_add_all(vector, &linked);
  argvect_free(&linked);
  return 0;
}

void lnk_ipo_outputs(argvect *command, const char **asm_file, const char **obj_file) {
  if (!ipo_out) ipo_out = "ipo_out";
  const char *obj =
      ipo_mode == 0 ? make_temp_name("obj") : replace_suffix(ipo_out, ".obj", true, false);
  const char *as = nullptr;
  argvect_add(command, drv_strcat("-mIPOPT_obj_output_file_name=", obj), KIND_OPTION);
  if (ipo_mode == 2) {
    as = replace_suffix(ipo_out, ".asm", true, false);
    argvect_add(command, "-mP3OPT_emit_asm_debug_info", KIND_OPTION);
  } else if (use_asm) {
    as = make_temp_name("asm");
    argvect_add(temp_files, as, KIND_FILE);
  } else {
    argvect_add(command, drv_strcat("-mGLOB_obj_output_file=", obj), KIND_OPTION);
  }
  if (as) argvect_add(command, drv_strcat("-mGLOB_as_output_file=", as), KIND_OPTION);
  if (ipo_mode == 0) argvect_add(temp_files, obj, KIND_FILE);
  argvect_add(
      command,
      drv_strcat("-mP1OPT_source_file_name=", ipo_src_type == 'c' ? "ipo_out.c" : "ipo_out.f"),
      KIND_OPTION);
  *asm_file = as;
  *obj_file = obj;
}

const char *lnk_ipo_linker_args(const argvect *vector) {
  char *file = make_temp_name("arg");
  argvect_add(temp_files, file, KIND_FILE);  // listed first, so a half-written one goes too
  argvect rest;
  argvect_init(&rest);
  argvect_add(&rest, "-", KIND_PLAIN);  // stands for entry 0, which an argument file leaves out
  for (int i = 1; i < vector->count; i++)
    if (vector->kinds[i] != KIND_OBJECT) argvect_add(&rest, vector->strings[i], vector->kinds[i]);
  write_arg_file(file, argvect_items(&rest));
  argvect_free(&rest);
  return file;
}

int lnk_ipo_assemble(const char *asm_file, const char *obj_file) {
  // The assembler's positional form: source, object, listing, cross-reference, each
  // field closed by a comma of its own; listing and cross-reference go to "nul".
  argvect command;
  argvect_init(&command);
  argvect_add(&command, asm_name, KIND_PLAIN);
  argvect_add_words(&command, asm_options);
  argvect_add(&command, asm_file, KIND_ASM_SOURCE);
  argvect_add(&command, ",", KIND_PLAIN);
  argvect_add(&command, obj_file, KIND_OBJECT);
  argvect_add(&command, ",", KIND_PLAIN);
  argvect_add(&command, "nul", KIND_FILE);
  argvect_add(&command, ",", KIND_PLAIN);
  argvect_add(&command, "nul", KIND_FILE);
  argvect_add(&command, ",", KIND_PLAIN);
  int status = run_own_tool(asm_name, argvect_items(&command), false);
  argvect_free(&command);
  return status;
}
