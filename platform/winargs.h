// Windows command-line quoting and splitting: pure logic, built and tested on every host.
#pragma once

#include <string>
#include <vector>

// `arg` written so that the C run time's splitting gives it back unchanged: as it is
// when it is non-empty and holds no blank, tab, newline, vertical tab or double quote;
// otherwise in double quotes, with each quote written as \" and the backslashes before
// a quote or before the closing quote doubled.
std::string quote_windows_arg(const char *arg);

// Whether quote_windows_arg changes `arg` (it is empty or holds one of those characters).
bool windows_arg_needs_quotes(const char *arg);

// The null-terminated `argv` as one command line: each element quoted as by
// quote_windows_arg, joined by single blanks.
std::string join_windows_command_line(const char *const *argv);

// `command_line` split into arguments as the C run time splits a command line: white
// space separates arguments outside quotes; a double quote starts or ends a quoted part;
// 2n backslashes before a quote give n backslashes and the quote groups; 2n+1 give n
// backslashes and a literal quote; other backslashes are literal. Inside a quoted part
// a doubled quote "" gives one literal quote. The first argument follows the same rules.
std::vector<std::string> split_windows_args(const char *command_line);
