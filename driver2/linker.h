// The linker driver: its settings, the four passes that read the command line, the
// driver options, usage and version texts, the link run and the multi-file optimization
// step that runs the back end (and the assembler) before the link.
#pragma once

#include "argvects.h"

// Driver settings, written only while the options are parsed.
extern const char *link_name;  // the linker to run (DEFAULT_LINKER)
extern const char *asm_name;   // the assembler for -quse_asm (DEFAULT_ASSEMBLER)
extern bool do_ipo;            // run the optimization step before the link
extern int ipo_mode;           // 0 optimize and link, 1 object only, 2 assembly only
extern char ipo_src_type;      // 'c' C/C++ (ccback), 'f' Fortran (ftback)
extern argvect ipo_opts;       // back-end options of -qipo_opts=, in command-line order
extern bool ipo_opts_given;    // some -qipo_opts= was given
extern const char *ipo_out;    // base name of the -qipo_c / -qipo_s output, or null
extern const char *ipo_list;   // the back end's object list, or null (a temporary one)
extern bool use_asm;           // the back end writes assembly and the assembler runs

// Empties the global vectors and settings and registers lnk_cleanup with atexit.
void lnk_startup();

// The exit handler: deletes the temporary files, then releases the global vectors.
void lnk_cleanup();

// The linker vector of the command line: argument files expanded, arguments classified,
// driver options acted on and dropped, entry 0 set to link_name. Newly allocated.
argvect *lnk_command_line(int argc, char **argv);

// A new vector of every process argument (argument 0 included) with KIND_PLAIN.
argvect *lnk_argvect_from_argv(int argc, char **argv);

// A new vector with each "@file" entry after entry 0 replaced by the file's words;
// releases vector. A file that cannot be read ends the process with status 1.
argvect *lnk_expand_arg_files(argvect *vector);

// Appends the words of argument file path to vector with KIND_PLAIN; ends the process
// with status 1 after a message when the file cannot be read.
void lnk_read_arg_file(const char *path, argvect *vector);

// The whole text of path (text mode) as a new NUL-terminated string, or null when the
// file cannot be opened. A failed seek or size is an error, status 1.
char *lnk_read_file(const char *path);

// Appends the words of text to vector (KIND_PLAIN), unquoting them in place.
void lnk_split_words(char *text, argvect *vector);

// Unquotes the word of text at *position in place and moves *position past it.
void lnk_next_word(char *text, int *position);

// The kind of one argument: KIND_OPTION when it begins with '-' or '/', KIND_OBJECT for a
// name with the suffix obj (or o, where o_is_object), else KIND_FILE. Where
// slash_begins_paths, an argument that begins with '/' is a path (classified by its
// suffix) when it holds a second '/' before any ':' or '=', or when exists(arg) says it
// names an existing file.
int lnk_kind_of(const char *arg, bool slash_begins_paths, bool o_is_object,
                bool (*exists)(const char *));

// Sets the kind of entries 1 onwards with lnk_kind_of for this host; returns vector.
argvect *lnk_classify(argvect *vector);

// A new vector without the driver options, which are acted on; releases vector.
argvect *lnk_parse_options(argvect *vector);

// Set when body equals name, letter case ignored.
bool lnk_option_is(const char *body, const char *name);

// Set when body begins with key, letter case ignored; *value then gets the rest of body.
bool lnk_option_value(const char *body, const char *key, const char **value);

// -1, 0 or 1 as a compares with b, letter case ignored (at most n characters for
// lnk_strnicmp). A null argument is an internal error.
int lnk_stricmp(const char *a, const char *b);
int lnk_strnicmp(const char *a, const char *b, int n);

// Prints the usage text on standard output.
void lnk_usage();

// Prints the version banner for the tool title on standard error and flushes it.
void lnk_version(const char *tool);

// Runs the optimization step when asked, then the linker; returns the driver's status.
int lnk_execute(argvect *vector);

// The optimization step: runs the back end over the objects of vector (and the assembler
// for -quse_asm), then replaces vector's objects by those of the object list. Returns 0,
// or the failing status with vector unchanged; ends the process with 0 for -qipo_c/_s.
int lnk_ipo(argvect *vector);

// Chooses the optimized object and assembly file names (*asm_file may stay null),
// registers temporary ones on temp_files and appends their back-end options to command.
void lnk_ipo_outputs(argvect *command, const char **asm_file, const char **obj_file);

// Writes the arguments that will follow the listed objects on the link line (entries 1..
// of the linker vector that are not objects, in order) to a new temporary argument file,
// listed on temp_files; returns its name, for the back end's -mIPOPT_linker_args=.
const char *lnk_ipo_linker_args(const argvect *vector);

// Runs the assembler to turn asm_file into obj_file; returns its status.
int lnk_ipo_assemble(const char *asm_file, const char *obj_file);
