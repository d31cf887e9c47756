// Console messages of the integration programs, all on standard error.
#pragma once

// The program's name as typed (argv[0]), the prefix of every message.
extern const char *prog_name;

// Prints what the registry store said about its own failures since the last report,
// one line each (the store's file, its line where the text is at fault, the reason).
// The registry routines print nothing themselves. print_error and report_spawn_failure
// call this first, and it runs once more when the program exits normally; a program that
// replaces itself with another must call it before.
void report_registry_failures();

// "<prog_name>: error: " then the formatted text and a newline, after any pending
// registry failures, which explain it.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "<prog_name>: " then the message for the C run-time error number `error` naming
// `program`, then ".\n".
void report_spawn_failure(int error, const char *program);
