/* Fault injection for the native binaries, loaded with LD_PRELOAD: the n-th call of one
 * kind on the files under one directory fails with a chosen error number.
 *
 *   FAULT_CALL    write, fsync, fdatasync, close or rename
 *   FAULT_AT      n: the n-th such call fails (counting from 1)
 *   FAULT_ERRNO   the error number (default 28, ENOSPC)
 *   FAULT_PATH    absolute directory: only calls on files below it are counted
 *   FAULT_REPORT  a file that gets "<call> <n> <path>\n" when the failure is injected
 *   FAULT_RUN     a shell command run (and waited for) at the n-th call in place of the
 *                 failure, which then goes through: an edit or a signal at an exact
 *                 moment ($PPID in the command is the program under test)
 *
 * The C library's streams write through internal entry points that a preloaded library
 * cannot replace, so the stream calls count too: fwrite, fputs, fputc, putc, fprintf and
 * vfprintf are writes, so are fflush and fclose when data are waiting in the buffer, and
 * fclose is a close. A failed stream write drops the waiting data and sets the stream's
 * error flag, as a failing write(2) under the C library does. A failed close still
 * releases the descriptor, as close(2) does on Linux.
 *
 * The settings are taken once and removed from the environment, so child programs load
 * the library unarmed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef _IO_ERR_SEEN
#define _IO_ERR_SEEN 0x20
#endif

enum { CALL_NONE, CALL_WRITE, CALL_FSYNC, CALL_FDATASYNC, CALL_CLOSE, CALL_RENAME };

static const char *const call_names[] = {"", "write", "fsync", "fdatasync", "close", "rename"};

static int armed_call = CALL_NONE;
static long fail_at = 0;
static long seen = 0;
static int fail_errno = ENOSPC;
static char prefix[4096];
static char report_path[4096];
static char run_command[4096];

static void copy_env(char *to, size_t size, const char *name) {
  const char *v = getenv(name);
  if (v) snprintf(to, size, "%s", v);
}

__attribute__((constructor)) static void fault_setup(void) {
  const char *call = getenv("FAULT_CALL");
  const char *at = getenv("FAULT_AT");
  if (!call || !at) return;
  for (int i = CALL_WRITE; i <= CALL_RENAME; i++)
    if (strcmp(call, call_names[i]) == 0) armed_call = i;
  fail_at = atol(at);
  const char *e = getenv("FAULT_ERRNO");
  if (e && *e) fail_errno = atoi(e);
  copy_env(prefix, sizeof prefix, "FAULT_PATH");
  copy_env(report_path, sizeof report_path, "FAULT_REPORT");
  copy_env(run_command, sizeof run_command, "FAULT_RUN");
  if (!prefix[0] || fail_at < 1) armed_call = CALL_NONE;
  unsetenv("FAULT_CALL");
}

static int under_prefix(const char *path) {
  size_t n = strlen(prefix);
  return strncmp(path, prefix, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int fd_matches(int fd, char *path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, size - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return under_prefix(path);
}

static int path_matches(const char *path) {
  if (path[0] == '/') return under_prefix(path);
  char full[8192], cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return 0;
  snprintf(full, sizeof full, "%s/%s", cwd, path);
  return under_prefix(full);
}

static void report(int call, const char *path) {
  if (!report_path[0]) return;
  int fd = (int)syscall(SYS_open, report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[8192];
  int n = snprintf(line, sizeof line, "%s %ld %s\n", call_names[call], fail_at, path);
  if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
  syscall(SYS_write, fd, line, (size_t)n);
  syscall(SYS_close, fd);
}

/* Not system(): it ignores SIGINT in the caller while it waits, and the command may be
 * the one that sends it. */
static void run_hook(void) {
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", run_command, (char *)NULL);
    _exit(127);
  }
  if (child > 0)
    while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
    }
}

/* Whether this call, of kind `call` on `path`, is the one to fail. */
static int should_fail(int call, const char *path) {
  if (call != armed_call) return 0;
  if (++seen != fail_at) return 0;
  report(call, path);
  if (run_command[0]) {
    run_hook();
    return 0;
  }
  return 1;
}

static int fd_should_fail(int call, int fd) {
  char path[4096];
  if (call != armed_call || fd < 0 || !fd_matches(fd, path, sizeof path)) return 0;
  return should_fail(call, path);
}

static int stream_pending(FILE *f) { return f->_IO_write_ptr > f->_IO_write_base; }

static int stream_should_fail(int call, FILE *f) { return f && fd_should_fail(call, fileno(f)); }

static void stream_fail(FILE *f) {
  __fpurge(f);
  f->_flags |= _IO_ERR_SEEN;
  errno = fail_errno;
}

/* The C library's own function; the cast from dlsym's object pointer is POSIX's. */
#define REAL(name) (__extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *data, size_t size) {
  if (fd_should_fail(CALL_WRITE, fd)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(write)(fd, data, size);
}

int fsync(int fd) {
  if (fd_should_fail(CALL_FSYNC, fd)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (fd_should_fail(CALL_FDATASYNC, fd)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(fdatasync)(fd);
}

int close(int fd) {
  int fail = fd_should_fail(CALL_CLOSE, fd);
  int result = REAL(close)(fd);
  if (fail) {
    errno = fail_errno;
    return -1;
  }
  return result;
}

int rename(const char *from, const char *to) {
  if (armed_call == CALL_RENAME && (path_matches(from) || path_matches(to)) &&
      should_fail(CALL_RENAME, path_matches(to) ? to : from)) {
    errno = fail_errno;
    return -1;
  }
  return REAL(rename)(from, to);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *f) {
  if (size && count && stream_should_fail(CALL_WRITE, f)) {
    stream_fail(f);
    return 0;
  }
  return REAL(fwrite)(data, size, count, f);
}

int fputs(const char *s, FILE *f) {
  if (*s && stream_should_fail(CALL_WRITE, f)) {
    stream_fail(f);
    return EOF;
  }
  return REAL(fputs)(s, f);
}

int fputc(int c, FILE *f) {
  if (stream_should_fail(CALL_WRITE, f)) {
    stream_fail(f);
    return EOF;
  }
  return REAL(fputc)(c, f);
}

int putc(int c, FILE *f) { return fputc(c, f); }

int vfprintf(FILE *f, const char *format, va_list args) {
  if (stream_should_fail(CALL_WRITE, f)) {
    stream_fail(f);
    return -1;
  }
  return REAL(vfprintf)(f, format, args);
}

int fprintf(FILE *f, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vfprintf(f, format, args);
  va_end(args);
  return n;
}

int fflush(FILE *f) {
  if (f && stream_pending(f) && stream_should_fail(CALL_WRITE, f)) {
    stream_fail(f);
    return EOF;
  }
  return REAL(fflush)(f);
}

int fclose(FILE *f) {
  int fail_write = stream_pending(f) && stream_should_fail(CALL_WRITE, f);
  if (fail_write) __fpurge(f);
  int fail_close = stream_should_fail(CALL_CLOSE, f);
  int result = REAL(fclose)(f);
  if (fail_write || fail_close) {
    errno = fail_errno;
    return EOF;
  }
  return result;
}
