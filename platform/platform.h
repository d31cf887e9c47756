// The host interface: everything the tools need of the operating system, behind one
// header. platform_posix.cpp and platform_win32.cpp implement it; nothing else in the
// project calls the operating system for these services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The character that joins a directory and a file name on this host ('/' or '\\').
extern const char PATH_SEPARATOR;

// The bytes that a stream opened in text mode writes for "\n" ("\n", or "\r\n" on
// Windows), for writers that open a file in binary mode and end their lines themselves.
extern const char TEXT_LINE_END[];

// Runs `program` with the null-terminated `argv` (argv[0] is what the child sees as
// its name) and waits for it. Returns the child's exit status; a child killed by a
// signal gives 128 + the signal number. Returns -1 and sets *error to a C run-time
// error number (ENOENT 2, E2BIG 7, ENOEXEC 8, ENOMEM 12, EINVAL 22, others as they
// come) when the child could not be started. The child receives exactly `argv`.
// Search: on POSIX a name without '/' is looked up on PATH only; on Windows as the
// run time's path-searching spawn does (current directory first, the extensions
// .com .exe .bat .cmd for a name without one, then PATH for a name without a
// directory part). Standard handles, environment and directory are inherited.
// POSIX: empty PATH entries are skipped (never the current directory) and an unset
// PATH means "/bin:/usr/bin". Windows: the command line is argv quoted for the run
// time's splitting; one longer than 32,766 characters (CreateProcess takes 32,767
// with the null) fails with E2BIG and nothing is started; .bat and .cmd files run
// through the command interpreter. *error (which may be null) is set to 0 when the
// child ran.
int spawn_wait(const char *program, const char *const *argv, int *error);

// Hands the process over to `program` with `argv`. On POSIX the process is replaced
// (the same PATH search as spawn_wait) and the call returns only on failure. On Windows the program is
// started with the same search as spawn_wait and the call returns 0 without waiting;
// the caller then ends. On failure returns -1 with *error set as for spawn_wait.
int spawn_replace(const char *program, const char *const *argv, int *error);

// The id of the current process.
unsigned long current_pid();

// Creates a new directory that only the current user can use (mode 0700 on POSIX)
// inside `parent` (or the platform's temporary directory when `parent` is null or
// empty), with a unique name starting with `prefix`. Returns 0 and stores its path
// in *path, or -1 with *error set.
int make_private_directory(const char *parent, const char *prefix, std::string *path, int *error);

// Removes an empty directory. Returns 0 on success, -1 otherwise.
int remove_directory(const char *path);

// The names of the entries of `dir` that match the wildcard `pattern` ('*' and '?';
// case-sensitive on POSIX, as the file system compares on Windows), "." and ".."
// excluded, sorted in ascending byte order. An empty `dir` is the current directory.
// Returns 0 (also when nothing matches), or -1 when `dir` cannot be read (names then
// stays empty).
int list_directory(const char *dir, const char *pattern, std::vector<std::string> *names);

// The last-modification time of `path` in seconds, or 0 when it cannot be obtained.
int64_t file_mtime(const char *path);

// The value of an environment variable, or null when it is not defined.
const char *get_env(const char *name);

// Renames `from` to `to`, replacing `to` when it exists, in one step where the system
// allows it. Returns 0, or -1 with errno set to a C run-time error number.
int replace_file(const char *from, const char *to);

// Flushes `file` and makes its data durable on disk (fsync, FlushFileBuffers), so that a
// file renamed over another afterwards never replaces it with less. Returns 0, or -1
// with errno set to a C run-time error number.
int sync_file(FILE *file);

// ---- what the profile merger needs beyond the above

// The last-modification time of `path` at the file system's full resolution, in
// nanoseconds since 1970 (100 ns steps on Windows), and its size in bytes. Returns 0, or
// -1 with errno set.
int file_time_ns(const char *path, int64_t *time, uint64_t *size);

// Opens `path` for binary reading when it is a regular file, without waiting on a FIFO or
// a device. Returns the stream, or null with *error set: EISDIR for a directory, EINVAL
// for any other kind of file that is not a regular one, else the C run-time error number
// of the failed open.
FILE *open_regular_file(const char *path, int *error);
