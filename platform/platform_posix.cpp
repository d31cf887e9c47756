// The host interface on POSIX systems. Only calls into the operating system live here;
// anything that can be written portably belongs in a portable file.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

const char PATH_SEPARATOR = '/';
const char TEXT_LINE_END[] = "\n";

static void set_error(int *error, int value) {
  if (error) *error = value;
}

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

// Tries each candidate in turn with `start`, as execvp does: a missing file or
// directory moves on to the next; permission refused is remembered and reported when
// nothing else works; any other failure stops the search. Returns 0 or an errno.
template <typename Start>
static int try_candidates(const char *program, Start start) {
  if (program[0] == '\0') return ENOENT;
  int result = ENOENT;
  for (const std::string &candidate : search_candidates(program)) {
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

int spawn_wait(const char *program, const char *const *argv, int *error) {
  pid_t pid = -1;
  char *const *args = const_cast<char *const *>(argv);
  // posix_spawn reports a failed exec through its result (the child is started with
  // vfork semantics), so a missing program never looks like a child exiting with 127.
  int err = try_candidates(program, [&](const char *path) {
    return posix_spawn(&pid, path, nullptr, nullptr, args, environ);
  });
  if (err != 0) {
    set_error(error, err);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      set_error(error, errno);
      return -1;
    }
  }
  set_error(error, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

int spawn_replace(const char *program, const char *const *argv, int *error) {
  char *const *args = const_cast<char *const *>(argv);
  int err = try_candidates(program, [&](const char *path) {
    execv(path, args);
    return errno;
  });
  set_error(error, err);
  return -1;
}

unsigned long current_pid() { return static_cast<unsigned long>(getpid()); }

int make_private_directory(const char *parent, const char *prefix, std::string *path, int *error) {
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
  if (!mkdtemp(name.data())) {
    set_error(error, errno);
    return -1;
  }
  *path = name.data();
  set_error(error, 0);
  return 0;
}

int remove_directory(const char *path) { return rmdir(path) == 0 ? 0 : -1; }

int list_directory(const char *dir, const char *pattern, std::vector<std::string> *names) {
  names->clear();
  DIR *d = opendir(dir[0] ? dir : ".");
  if (!d) return -1;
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

int64_t file_mtime(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

int file_time_ns(const char *path, int64_t *time, uint64_t *size) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  *time = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  *size = uint64_t(st.st_size);
  return 0;
}

FILE *open_regular_file(const char *path, int *error) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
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
    *error = kind ? kind : errno;
    close(fd);
  }
  return f;
}

const char *get_env(const char *name) { return std::getenv(name); }

int replace_file(const char *from, const char *to) { return std::rename(from, to) == 0 ? 0 : -1; }

int sync_file(FILE *file) {
  if (std::fflush(file) != 0) return -1;
  while (fsync(fileno(file)) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}
