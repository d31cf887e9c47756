// Host services of the driver: temporary file names in a private directory of the run,
// argument files for child programs, and running child programs with their trace.
#pragma once

// Set by -qkeep: argument files are named after the program in the current directory
// and are not deleted.
extern bool keep;

// A temporary file name ending in "." and suffix (no dot), inside the run's private
// directory, made on first use under the first of TMP, the platform's temporary
// directory and the current directory whose names hold no white space (on Windows in
// the short form where needed) and leave room below the limit; pool memory, kept to the
// end. The file is not created. Once the directory exists, an interrupt or termination
// removes the run's temporary files and the directory before the process ends. Failure
// to make the directory is fatal; a name of 258 characters or more with its suffix is an
// internal error.
char *make_temp_name(const char *suffix);

// Lists name on temp_files (deleted at exit) and for removal on an interrupt or
// termination when it names a file directly inside the run's private temporary directory
// and is not listed yet; returns whether it was listed. name must live to the end.
bool claim_temp_file(const char *name);

// Removes the run's private temporary directory if one was made and it is empty; the
// next make_temp_name makes a new one. delete_temp_files calls it after the files.
void remove_temp_directory();

// Traces the command at trace_level above 0, passes the arguments through an argument
// file when use_arg_file, and runs program with argv (argv[0] is its name). Returns 0 at
// trace_level 1 (nothing run), -1 after a message when the child could not start, else
// the child's exit status.
int run_program(const char *program, const char *const *argv, bool use_arg_file);

// As run_program, for the driver's own tools (the back end, the assembler): a program
// named without a directory is started from the driver's own folder when it is there,
// else found on PATH. The trace, the messages and argv[0] keep the name as given.
int run_own_tool(const char *program, const char *const *argv, bool use_arg_file);

// Runs program with argv, searching PATH, and waits. Returns the exit status, or -1 when
// it could not start (the error number is kept for check_spawn_result).
int drv_spawn_wait(const char *program, const char *const *argv);

// Returns result; for -1 first reports the start failure by the error number of the last
// drv_spawn_wait ("could not find '<program>'" and the like).
int check_spawn_result(const char *program, int result);

// Enters file in temp_files unless keep, writes argv to it, and fills short_argv with
// argv[0], "@<file>" (a drv_malloc block the caller may free) and a null pointer.
void use_arg_file(const char *file, const char *const *argv, const char *short_argv[3]);

// Writes argv[1..] to file, one argument a line, with the bytes a text-mode stream would
// write (the platform's line end, also for a newline inside an argument); one holding a blank,
// tab or double quote is quoted so that the run time's command-line splitting reads it
// back whole. A file that cannot be opened or written is an error, status 1.
void write_arg_file(const char *file, const char *const *argv);
