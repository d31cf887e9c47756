// The host interface: everything the tools need of the operating system, behind one
// header. platform_posix.cpp and platform_win32.cpp implement it; nothing else in the
// project calls the operating system for these services.
//
// Every function that can fail returns 0 on success or a C run-time error number
// (ENOENT 2, EACCES 13, E2BIG 7, ENOEXEC 8, ENOMEM 12, EEXIST 17, EINVAL 22, others as
// they come; Windows errors are mapped to these in one table) that says why. Results
// come through out-parameters, which a failure leaves as they were. errno is not part
// of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The character that joins a directory and a file name on this host ('/' or '\\').
extern const char PATH_SEPARATOR;

// The linker ipodrive runs unless told otherwise: "link" on Windows; on Linux, where
// "link" is an unrelated system command, "lld-link".
extern const char DEFAULT_LINKER[];

// The assembler ipodrive runs for -quse_asm unless told otherwise: "masm" on Windows; on
// Linux "ipoasm", the assembler built with the back end.
extern const char DEFAULT_ASSEMBLER[];

// The bytes that a stream opened in text mode writes for "\n" ("\n", or "\r\n" on
// Windows), for writers that open a file in binary mode and end their lines themselves.
extern const char TEXT_LINE_END[];

// Runs `program` with the null-terminated `argv` (argv[0] is what the child sees as
// its name) and waits for it; *status gets the child's exit status, or 128 + the
// signal number for a child killed by a signal. Fails when the child could not be
// started. The child receives exactly `argv`.
// Search: on POSIX a name without '/' is looked up on PATH only; on Windows as the
// run time's path-searching spawn does (current directory first, the extensions
// .com .exe .bat .cmd for a name without one, then PATH for a name without a
// directory part). A file found by the search that is the calling program itself (the
// same file, or a copy of the same bytes) is passed over, so that a wrapper installed
// under the name of the program it wraps does not start itself again and again.
// Standard handles, environment and directory are inherited.
// POSIX: empty PATH entries are skipped (never the current directory) and an unset
// PATH means "/bin:/usr/bin". Windows: the command line is argv quoted for the run
// time's splitting; one longer than 32,766 characters (CreateProcess takes 32,767
// with the null) fails with E2BIG and nothing is started; .bat and .cmd files run
// through the command interpreter.
int spawn_wait(const char *program, const char *const *argv, int *status);

// Hands the process over to `program` with `argv`, searching as spawn_wait does. On
// POSIX the process is replaced and the call returns only on failure. On Windows the
// program is started and the call returns 0 without waiting; the caller then ends.
int spawn_replace(const char *program, const char *const *argv);

// The id of the current process.
unsigned long current_pid();

// Whether an argument that begins with '/' can be an absolute path (POSIX) rather than
// only an option (Windows, where "/OUT:x" is the linker's option form).
extern const bool SLASH_BEGINS_PATHS;

// Whether a name with the suffix "o" is an object too, as compilers name them by default
// (POSIX), or only one with "obj" (Windows).
extern const bool O_SUFFIX_IS_OBJECT;

// The full path of the running program's own file (/proc/self/exe on Linux,
// GetModuleFileName on Windows), for finding the programs installed beside it.
int own_program_path(std::string *path);

// Creates a new directory that only the current user can use (mode 0700 on POSIX, an
// access list that names only the user on Windows) inside `parent` (or the platform's
// temporary directory when `parent` is null or empty), with a name that starts with
// `prefix` and goes on with random characters; *path gets its path.
int make_private_directory(const char *parent, const char *prefix, std::string *path);

// The form of the existing `path` to hand to programs that split names at white space:
// on Windows its short (8.3) form where the volume keeps one, elsewhere `path` itself.
int short_path_name(const char *path, std::string *short_path);

// Removes an empty directory.
int remove_directory(const char *path);

// The names of the entries of `dir` that match the wildcard `pattern` ('*' and '?';
// case-sensitive on POSIX, as the file system compares on Windows), "." and ".."
// excluded, sorted in ascending byte order, into *names (emptied first; nothing
// matching is no failure). An empty `dir` is the current directory.
int list_directory(const char *dir, const char *pattern, std::vector<std::string> *names);

// The last-modification time of `path` at the file system's full resolution, in
// nanoseconds since 1970 (100 ns steps on Windows), and its size in bytes.
int file_time_ns(const char *path, int64_t *time, uint64_t *size);

// The size of `path` in bytes; fails with EISDIR when `path` is a directory.
int file_size(const char *path, int64_t *size);

// On an interrupt or termination (SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break
// and the console's close on Windows) calls `cleanup`, then ends the process as that
// signal ends it by default. On POSIX `cleanup` runs in a signal handler, so it may only
// use what is safe there (unlink, rmdir and plain memory).
int on_termination(void (*cleanup)());

// Opens `path` for binary reading into *file when it is a regular file, without waiting on
// a FIFO or a device: EISDIR for a directory, EINVAL for any other kind of file that is
// not a regular one. *size is the file's size when it was opened (also past 2 GiB, which
// a 32-bit ftell cannot tell).
int open_regular_file(const char *path, FILE **file, uint64_t *size);

// Whether `stream` writes to a terminal (a console on Windows) rather than to a file, a
// pipe or a device.
bool stream_is_terminal(FILE *stream);

// Reads up to `size` bytes of the open `file` from byte `offset` on into `buffer`,
// without using or moving the stream's own position, so that several threads may read
// one file at once; *got is less than `size` only at the end of the file. A stream read
// this way must not also be read with the C library's functions.
int read_at(FILE *file, uint64_t offset, void *buffer, size_t size, size_t *got);

// The size in bytes of what the open `file` holds now (also past 2 GiB); fails with
// EINVAL for a stream that is not a regular file.
int stream_size(FILE *file, uint64_t *size);

// Keeps the threads of the process to the memory allocator's shared heap, so that a
// thread reserves no address space of its own for allocations (several tens of MB each
// with the GNU C library); without effect where threads reserve nothing.
void share_allocator_heap();
