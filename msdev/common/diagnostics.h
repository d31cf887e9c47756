// Console messages of the integration programs, all on standard error.
#pragma once

// The program's name as typed (argv[0]), the prefix of every message.
extern const char *prog_name;

// "<prog_name>: error: " then the formatted text and a newline.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "<prog_name>: " then the message for the C run-time error number `error` naming
// `program`, then ".\n".
void report_spawn_failure(int error, const char *program);
