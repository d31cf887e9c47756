// The host interface on POSIX systems. Only calls into the operating system live here;
// anything that can be written portably belongs in a portable file.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

const char PATH_SEPARATOR = '/';
const char DEFAULT_LINKER[] = "lld-link";
const char DEFAULT_ASSEMBLER[] = "ipoasm";
const char TEXT_LINE_END[] = "\n";
const bool SLASH_BEGINS_PATHS = true;
const bool O_SUFFIX_IS_OBJECT = true;

// The full names to try for `program`: the name itself when it holds a '/', otherwise
// the name in each non-empty directory of PATH. Empty PATH entries are skipped, so a
// bare name is never looked up in the current directory.
static std::vector<std::string> search_candidates(const char *program) {
  std::vector<std::string> candidates;
  if (std::strchr(program, '/')) {
    candidates.push_back(program);
    return candidates;
  }
  const char *path = std::getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  const char *p = path;
  for (;;) {
    const char *end = std::strchr(p, ':');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    if (len > 0) {
      std::string dir(p, len);
      if (dir.back() != '/') dir += '/';
      candidates.push_back(dir + program);
    }
    if (!end) break;
    p = end + 1;
  }
  return candidates;
}

// Whether two open files hold the same bytes; both are read from their start.
static bool same_contents(int a, int b) {
  static char buffer_a[64 * 1024], buffer_b[64 * 1024];
  for (;;) {
    ssize_t n = read(a, buffer_a, sizeof buffer_a);
    if (n < 0) return false;
    ssize_t m = 0;
    while (m < n) {
      ssize_t got = read(b, buffer_b + m, size_t(n - m));
      if (got <= 0) return false;
      m += got;
    }
    if (n == 0) return read(b, buffer_b, 1) == 0;
    if (std::memcmp(buffer_a, buffer_b, size_t(n)) != 0) return false;
  }
}

// Whether `path` is the running program: the same file, or a copy of its bytes (a
// wrapper copied under the name of the program it wraps).
static bool is_this_program(const char *path) {
  struct stat self, other;
  if (stat("/proc/self/exe", &self) != 0 || stat(path, &other) != 0) return false;
  if (self.st_dev == other.st_dev && self.st_ino == other.st_ino) return true;
  if (!S_ISREG(other.st_mode) || other.st_size != self.st_size) return false;
  int a = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  int b = open(path, O_RDONLY | O_CLOEXEC);
  bool same = a >= 0 && b >= 0 && same_contents(a, b);
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return same;
}

// Tries each candidate in turn with `start`, as execvp does: a missing file or
// directory moves on to the next; permission refused is remembered and reported when
// nothing else works; any other failure stops the search. A candidate found on PATH
// that is this very program is passed over. Returns 0 or an errno.
template <typename Start>
static int try_candidates(const char *program, Start start) {
  if (program[0] == '\0') return ENOENT;
  bool searched = !std::strchr(program, '/');
  int result = ENOENT;
  for (const std::string &candidate : search_candidates(program)) {
    if (searched && is_this_program(candidate.c_str())) continue;
    int err = start(candidate.c_str());
    if (err == 0) return 0;
    if (err == EACCES) {
      result = EACCES;
      continue;
    }
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) continue;
    return err;
  }
  return result;
}

int spawn_wait(const char *program, const char *const *argv, int *status) {
  pid_t pid = -1;
  char *const *args = const_cast<char *const *>(argv);
  // posix_spawn reports a failed exec through its result (the child is started with
  // vfork semantics), so a missing program never looks like a child exiting with 127.
  int err = try_candidates(program, [&](const char *path) {
    return posix_spawn(&pid, path, nullptr, nullptr, args, environ);
  });
  if (err != 0) return err;
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (WIFEXITED(wait_status))
    *status = WEXITSTATUS(wait_status);
  else if (WIFSIGNALED(wait_status))
    *status = 128 + WTERMSIG(wait_status);
  else
    *status = 128;
  return 0;
}

int spawn_replace(const char *program, const char *const *argv) {
  char *const *args = const_cast<char *const *>(argv);
  return try_candidates(program, [&](const char *path) {
    execv(path, args);
    return errno;
  });
}

unsigned long current_pid() { return static_cast<unsigned long>(getpid()); }

int own_program_path(std::string *path) {
  // readlink neither terminates nor says whether it truncated: a result that fills the
  // buffer is tried again with a larger one.
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (size_t(n) < buffer.size()) {
      path->assign(buffer.data(), size_t(n));
      return 0;
    }
    if (buffer.size() >= 65536) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

int make_private_directory(const char *parent, const char *prefix, std::string *path) {
  std::string dir;
  if (parent && parent[0]) {
    dir = parent;
  } else {
    const char *tmp = std::getenv("TMPDIR");
    dir = tmp && tmp[0] ? tmp : "/tmp";
  }
  if (dir.back() != '/') dir += '/';
  dir += prefix ? prefix : "";
  dir += "XXXXXX";
  std::vector<char> name(dir.begin(), dir.end());
  name.push_back('\0');
  // mkdtemp creates the directory with mode 0700 and never reuses an existing name.
  if (!mkdtemp(name.data())) return errno;
  *path = name.data();
  return 0;
}

int short_path_name(const char *path, std::string *short_path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  *short_path = path;
  return 0;
}

int remove_directory(const char *path) { return rmdir(path) == 0 ? 0 : errno; }

int list_directory(const char *dir, const char *pattern, std::vector<std::string> *names) {
  names->clear();
  DIR *d = opendir(dir[0] ? dir : ".");
  if (!d) return errno;
  while (struct dirent *entry = readdir(d)) {
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // A backslash is an ordinary character of the pattern, as in a Windows search.
    if (fnmatch(pattern, name, FNM_NOESCAPE) == 0) names->push_back(name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return 0;
}

int file_size(const char *path, int64_t *size) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

int file_time_ns(const char *path, int64_t *time, uint64_t *size) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  *time = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  *size = uint64_t(st.st_size);
  return 0;
}

int open_regular_file(const char *path, FILE **file, uint64_t *size) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int kind = 0;
  if (fstat(fd, &st) != 0)
    kind = errno;
  else if (S_ISDIR(st.st_mode))
    kind = EISDIR;
  else if (!S_ISREG(st.st_mode))
    kind = EINVAL;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    kind = errno;
  FILE *f = kind == 0 ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (kind == 0) kind = errno;
    close(fd);
    return kind;
  }
  *file = f;
  *size = uint64_t(st.st_size);
  return 0;
}

bool stream_is_terminal(FILE *stream) { return isatty(fileno(stream)) == 1; }

int read_at(FILE *file, uint64_t offset, void *buffer, size_t size, size_t *got) {
  int fd = fileno(file);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, static_cast<char *>(buffer) + done, size - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  *got = done;
  return 0;
}

int stream_size(FILE *file, uint64_t *size) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  *size = uint64_t(st.st_size);
  return 0;
}

void share_allocator_heap() {
#if defined(__GLIBC__)
  // Every thread's first allocation would otherwise map a heap of its own, reserving
  // 64 MB of address space each.
  mallopt(M_ARENA_MAX, 1);
#endif
}

static void (*volatile termination_cleanup)() = nullptr;

static void on_termination_signal(int signal_number) {
  if (termination_cleanup) termination_cleanup();
  // The signal stays blocked until the handler returns; then, with the default action
  // back, it ends the process with the status a parent expects of that signal.
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

int on_termination(void (*cleanup)()) {
  termination_cleanup = cleanup;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal_number : SIGNALS) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : SIGNALS) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) != 0) return errno;
    // A signal the caller's parent chose to ignore (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    if (sigaction(signal_number, &action, nullptr) != 0) return errno;
  }
  return 0;
}
