// The host registry on Linux: a .reg text file standing in for the per-user root.
// Only POSIX file calls live here. A process reads the file once and keeps it until the
// file on disk changes; readers take no lock, as every change replaces the file whole
// by rename. A change is a read-modify-write under an exclusive lock, installed before
// the call returns.
#include "host_registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "regfile.h"
#include "replacement.h"

constexpr const char ROOT_NAME[] = "HKEY_CURRENT_USER";

// How long a writer waits for another to finish before it gives up: a writer holds
// the lock for one small rewrite, so only a stopped or hung process holds it longer.
constexpr int LOCK_WAIT_SECONDS = 3;

// How often a change is redone because the file was replaced or edited meanwhile by a
// program that does not take the lock (an editor).
constexpr int CHANGE_ATTEMPTS = 5;

struct host_key_rec {
  std::string path;  // full path from the root, as the caller spelled it
};

static host_key_rec current_user = {ROOT_NAME};

host_key host_reg_current_user() { return &current_user; }

// ---- failures

// Never destroyed: a program reports what is left from an exit handler, which may run
// after this file's static objects are gone.
struct failure_lists {
  std::vector<host_reg_failure> pending, told;
};

static failure_lists &failures() {
  static failure_lists *lists = new failure_lists;
  return *lists;
}

std::vector<host_reg_failure> host_reg_take_failures() {
  std::vector<host_reg_failure> taken;
  taken.swap(failures().pending);
  return taken;
}

static void record(const std::string &file, int line, const std::string &reason) {
  for (const auto &f : failures().told)
    if (f.file == file && f.line == line && f.reason == reason) return;
  failures().told.push_back({file, line, reason});
  failures().pending.push_back({file, line, reason});
}

static void record_error(const std::string &file, const char *what, int error) {
  record(file, 0, std::string(what) + ": " + std::strerror(error));
}

static int error_code(int error) {
  if (error == EACCES || error == EPERM || error == EROFS) return HOST_REG_ACCESS_DENIED;
  if (error == ENOMEM) return HOST_REG_OUT_OF_MEMORY;
  return HOST_REG_CANT_WRITE;
}

// ---- the file

// OSTREL_REGISTRY, else $XDG_CONFIG_HOME/ostrel/registry.reg, else
// ~/.config/ostrel/registry.reg.
static std::string store_path() {
  const char *explicit_path = std::getenv("OSTREL_REGISTRY");
  if (explicit_path && *explicit_path) return explicit_path;
  const char *config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/ostrel/registry.reg";
  const char *home = std::getenv("HOME");
  if (!home || !*home) {
    struct passwd *pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : "/";
  }
  return std::string(home) + "/.config/ostrel/registry.reg";
}

static std::string parent_directory(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What tells one version of the file from another: a replacement is a new inode, an
// edit in place changes the size or the times.
struct file_identity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {}, changed = {};
};

static file_identity identity_of(const struct stat &st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

static bool same_identity(const file_identity &a, const file_identity &b) {
  if (a.present != b.present) return false;
  return !a.present ||
         (a.device == b.device && a.inode == b.inode && a.size == b.size &&
          a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
          a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec);
}

// The store as this process last read it. `result` is HOST_REG_OK or the failure that
// this version of the file gives every call (one that cannot be parsed).
struct store_cache {
  bool loaded = false;
  std::string path;
  file_identity identity;
  int result = HOST_REG_OK;
  regfile file;
};

static store_cache cache;

// The identity of the file now at `path` (absent counts), or an error number.
static int current_identity(const std::string &path, file_identity *id) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    *id = identity_of(st);
    return 0;
  }
  *id = file_identity{};
  return errno == ENOENT ? 0 : errno;
}

static int read_fresh(const std::string &path) {
  cache.loaded = false;
  cache.path = path;
  cache.file.keys.clear();
  cache.file.header = REGFILE_HEADER_5;
  // Not blocking, so that a FIFO without a writer cannot hold the open; only a regular
  // file is read at all.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      cache.identity = file_identity{};
      cache.result = HOST_REG_OK;
      cache.loaded = true;
      return HOST_REG_OK;
    }
    int error = errno;
    record_error(path, "cannot read", error);
    return error == EACCES ? HOST_REG_ACCESS_DENIED : HOST_REG_CANT_READ;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    record(path, 0, "cannot read: not a regular file");
    return HOST_REG_CANT_READ;
  }
  std::string bytes;
  int line = 0;
  std::string reason;
  int parsed = -1;
  // An exhausted memory is a failure of this call, not the end of the program.
  try {
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
      if (got < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        close(fd);
        record_error(path, "cannot read", error);
        return HOST_REG_CANT_READ;
      }
      bytes.append(buffer, static_cast<size_t>(got));
    }
    parsed = regfile_parse(bytes.data(), bytes.size(), &cache.file, &line, &reason);
  } catch (const std::bad_alloc &) {
    close(fd);
    cache.file.keys.clear();
    record_error(path, "cannot read", ENOMEM);
    return HOST_REG_OUT_OF_MEMORY;
  }
  close(fd);
  cache.identity = identity_of(st);
  cache.loaded = true;
  cache.result = HOST_REG_OK;
  if (parsed != 0) {
    cache.file.keys.clear();
    cache.result = HOST_REG_CORRUPT;
    record(path, line, reason);
  }
  return cache.result;
}

// Brings the cache up to the file on disk: reads it when this process has not read
// this version yet. A missing file is an empty registry.
static int store_load() {
  std::string path = store_path();
  file_identity now;
  int error = current_identity(path, &now);
  if (error != 0) {
    record_error(path, "cannot read", error);
    return error == EACCES ? HOST_REG_ACCESS_DENIED : HOST_REG_CANT_READ;
  }
  if (cache.loaded && cache.path == path && same_identity(cache.identity, now)) return cache.result;
  return read_fresh(path);
}

static int make_directories(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return 0;
  // The first failure is the cause: under a read-only home the parent's EACCES, where
  // the child's mkdir would only add ENOENT.
  if (dir != "/" && dir != ".") {
    int error = make_directories(parent_directory(dir));
    if (error != 0) return error;
  }
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
}

// Microseconds of CLOCK_MONOTONIC, for the time spent waiting.
static long long monotonic_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// Takes the writers' lock for the store at `path`. A writer gives up only when the
// store has not changed for LOCK_WAIT_SECONDS while it waited: many writers queued
// behind one another keep waiting as long as each of them gets through, while a
// stopped holder fails them in bounded time. Returns the descriptor, or -1 after
// recording why.
static int lock_store(const std::string &path) {
  std::string lock_path = path + ".lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A lock file another user made readable serves as well: the lock needs no writing.
  if (fd < 0 && errno == EACCES) fd = open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    record_error(lock_path, "cannot open the lock file", errno);
    return -1;
  }
  // A blocking wait, cut short by a timer: waiters queued in the kernel get their turn,
  // where polling would let a busy writer take the lock again and again.
  struct sigaction wake = {}, old_action;
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  sigaction(SIGALRM, &wake, &old_action);  // no SA_RESTART: the signal ends the wait
  struct itimerval limit = {{0, 0}, {LOCK_WAIT_SECONDS, 0}}, old_timer;
  struct itimerval off = {{0, 0}, {0, 0}};
  long long started_us = monotonic_us();
  setitimer(ITIMER_REAL, &off, &old_timer);
  file_identity seen;
  current_identity(path, &seen);
  int locked, error;
  for (;;) {
    setitimer(ITIMER_REAL, &limit, nullptr);
    locked = flock(fd, LOCK_EX);
    error = errno;
    setitimer(ITIMER_REAL, &off, nullptr);
    if (locked == 0 || error != EINTR) break;
    file_identity now;
    current_identity(path, &now);
    if (same_identity(now, seen)) break;
    seen = now;  // another writer got through: the wait goes on
  }
  sigaction(SIGALRM, &old_action, nullptr);
  if (old_timer.it_value.tv_sec || old_timer.it_value.tv_usec) {
    // Gives back a timer the program had set, less the time spent here.
    long long used_us = monotonic_us() - started_us;
    long long rest_us =
        old_timer.it_value.tv_sec * 1000000LL + old_timer.it_value.tv_usec - used_us;
    if (rest_us < 1) rest_us = 1;
    old_timer.it_value = {static_cast<time_t>(rest_us / 1000000),
                          static_cast<suseconds_t>(rest_us % 1000000)};
    setitimer(ITIMER_REAL, &old_timer, nullptr);
  }
  if (locked != 0) {
    if (error == EINTR)
      record(lock_path, 0,
             "cannot lock: another process has held it for " + std::to_string(LOCK_WAIT_SECONDS) +
                 " seconds");
    else
      record_error(lock_path, "cannot lock", error);
    close(fd);
    return -1;
  }
  return fd;
}

// Writes `file` over the store. Returns HOST_REG_OK, -1 when the store on disk is no
// longer the one `file` was made from (nothing written), or a failure.
static int store_write(const std::string &path, const regfile &file) {
  replacement r;
  int error = replacement_open(path.c_str(), 0600, &r);
  if (error != 0) {
    record_error(r.temp.empty() ? path : r.temp, "cannot create", error);
    return error_code(error);
  }
  std::string text;
  try {
    text = regfile_format(file);
  } catch (const std::bad_alloc &) {
    replacement_discard(&r);
    record_error(path, "cannot write", ENOMEM);
    return HOST_REG_OUT_OF_MEMORY;
  }
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), r.file) != text.size()) {
    error = errno ? errno : EIO;
    std::string temp = r.temp;
    replacement_discard(&r);
    record_error(temp, "cannot write", error);
    return error_code(error);
  }
  std::string temp = r.temp;
  error = replacement_close(&r);
  if (error != 0) {
    record_error(temp, "cannot write", error);
    return error_code(error);
  }
  // A program that does not take the lock may have edited or replaced the file since
  // it was read: its change must not be lost under ours.
  file_identity now;
  if (current_identity(path, &now) != 0 || !same_identity(now, cache.identity)) {
    replacement_discard(&r);
    return -1;
  }
  error = replacement_install(&r);
  if (error != 0) {
    record_error(path, "cannot replace", error);
    return error_code(error);
  }
  return HOST_REG_OK;
}

// One change of the store: under the lock, applies `edit` to the contents read and
// writes the result when `edit` returns HOST_REG_OK and says it changed something.
// A file that cannot be parsed is never written.
static int store_change(const std::function<int(regfile *, bool *)> &edit) {
  std::string path = store_path();
  if (int error = make_directories(parent_directory(path)); error != 0) {
    record_error(path, "cannot create its directory", error);
    return error_code(error);
  }
  int lock_fd = lock_store(path);
  if (lock_fd < 0) return HOST_REG_CANT_WRITE;
  int result = HOST_REG_CANT_WRITE;
  for (int attempt = 0; attempt < CHANGE_ATTEMPTS; attempt++) {
    result = store_load();
    if (result != HOST_REG_OK) break;
    bool changed = false;
    regfile copy;
    try {
      copy = cache.file;
      result = edit(&copy, &changed);
    } catch (const std::bad_alloc &) {
      record_error(path, "cannot write", ENOMEM);
      result = HOST_REG_OUT_OF_MEMORY;
    }
    if (result != HOST_REG_OK || !changed) break;
    result = store_write(path, copy);
    if (result == HOST_REG_OK) {
      file_identity now;
      if (current_identity(path, &now) == 0) {
        cache.file = std::move(copy);
        cache.identity = now;
        cache.result = HOST_REG_OK;
      } else {
        cache.loaded = false;
      }
      break;
    }
    if (result != -1) break;
    result = HOST_REG_CANT_WRITE;
    if (attempt + 1 == CHANGE_ATTEMPTS)
      record(path, 0, "cannot write: the file kept changing while it was being written");
  }
  close(lock_fd);  // releases the lock
  return result;
}

// ---- keys and values

// Whether `path` lies strictly below `ancestor`.
static bool below(const std::string &path, const std::string &ancestor) {
  return path.size() > ancestor.size() + 1 && path[ancestor.size()] == '\\' &&
         regfile_same_name(path.substr(0, ancestor.size()), ancestor);
}

static regfile_key *find_section(regfile *file, const std::string &path) {
  for (auto &key : file->keys)
    if (regfile_same_name(key.path, path)) return &key;
  return nullptr;
}

static bool has_subkeys(const regfile &file, const std::string &path) {
  for (const auto &key : file.keys)
    if (below(key.path, path)) return true;
  return false;
}

// A key exists when it has a section or lies above one (the registry editor leaves
// out the sections of keys that hold only subkeys); the root always exists.
static bool key_exists(const regfile &file, const std::string &path) {
  if (regfile_same_name(path, ROOT_NAME)) return true;
  for (const auto &key : file.keys)
    if (regfile_same_name(key.path, path) || below(key.path, path)) return true;
  return false;
}

// The full path of `subkey` below `parent`, or false for a malformed subkey.
static bool child_path(host_key parent, const char *subkey, std::string *path) {
  *path = parent->path;
  if (!subkey || !*subkey) return true;
  std::string rest = subkey;
  if (rest.back() == '\\') rest.pop_back();
  if (rest.empty() || rest.front() == '\\' || rest.find("\\\\") != std::string::npos) return false;
  *path += "\\" + rest;
  return true;
}

static regfile_value *find_value(regfile_key *key, const char *name) {
  std::string wanted = name ? name : "";
  for (auto &value : key->values)
    if (regfile_same_name(value.name, wanted)) return &value;
  return nullptr;
}

// The section that holds the values of an existing key, made when the key had none.
static regfile_key *section_for(regfile *file, const std::string &path) {
  regfile_key *key = find_section(file, path);
  if (key) return key;
  file->keys.push_back(regfile_key{path, {}});
  return &file->keys.back();
}

static bool writable(const std::string &path) {
  if (access(parent_directory(path).c_str(), W_OK) != 0) return false;
  return access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

static int new_handle(const std::string &path, host_key *key) {
  host_key_rec *rec = new (std::nothrow) host_key_rec{path};
  if (!rec) return HOST_REG_OUT_OF_MEMORY;
  *key = rec;
  return HOST_REG_OK;
}

int host_reg_open(host_key parent, const char *subkey, uint32_t access_mask, host_key *key) {
  std::string path;
  if (!child_path(parent, subkey, &path)) return HOST_REG_BAD_PATHNAME;
  int result = store_load();
  if (result != HOST_REG_OK) return result;
  if (!key_exists(cache.file, parent->path)) return HOST_REG_KEY_DELETED;
  if (!key_exists(cache.file, path)) return HOST_REG_NOT_FOUND;
  // Write access needs a store the user may replace, as a key the user may only read
  // refuses KEY_WRITE.
  if ((access_mask & HOST_KEY_WRITE & ~HOST_KEY_READ) && !writable(cache.path))
    return HOST_REG_ACCESS_DENIED;
  return new_handle(path, key);
}

int host_reg_create(host_key parent, const char *subkey, host_key *key) {
  std::string path;
  if (!child_path(parent, subkey, &path)) return HOST_REG_BAD_PATHNAME;
  int result = store_change([&](regfile *file, bool *changed) {
    if (!key_exists(*file, parent->path)) return static_cast<int>(HOST_REG_KEY_DELETED);
    if (!find_section(file, path)) {
      file->keys.push_back(regfile_key{path, {}});
      *changed = true;
    }
    return static_cast<int>(HOST_REG_OK);
  });
  if (result != HOST_REG_OK) return result;
  return new_handle(path, key);
}

int host_reg_close(host_key key) {
  if (key != &current_user) delete key;
  return HOST_REG_OK;
}

int host_reg_query(host_key key, const char *name, uint32_t *type, unsigned char *data,
                   uint32_t *size) {
  int result = store_load();
  if (result != HOST_REG_OK) return result;
  if (!key_exists(cache.file, key->path)) return HOST_REG_KEY_DELETED;
  regfile_key *section = find_section(&cache.file, key->path);
  regfile_value *value = section ? find_value(section, name) : nullptr;
  if (!value) return HOST_REG_NOT_FOUND;
  if (type) *type = value->type;
  uint32_t room = *size;
  *size = static_cast<uint32_t>(value->data.size());
  if (!data) return HOST_REG_OK;
  if (value->data.size() > room) return HOST_REG_MORE_DATA;
  std::memcpy(data, value->data.data(), value->data.size());
  return HOST_REG_OK;
}

int host_reg_set(host_key key, const char *name, uint32_t type, const unsigned char *data,
                 uint32_t size) {
  return store_change([&](regfile *file, bool *changed) {
    if (!key_exists(*file, key->path)) return static_cast<int>(HOST_REG_KEY_DELETED);
    regfile_key *section = section_for(file, key->path);
    regfile_value *value = find_value(section, name);
    if (!value) {
      section->values.push_back(regfile_value{name ? name : "", type, "", ""});
      value = &section->values.back();
    }
    // An existing value keeps the spelling of its name.
    value->type = type;
    value->data.assign(reinterpret_cast<const char *>(data), size);
    value->text.clear();
    *changed = true;
    return static_cast<int>(HOST_REG_OK);
  });
}

int host_reg_delete_value(host_key key, const char *name) {
  return store_change([&](regfile *file, bool *changed) {
    if (!key_exists(*file, key->path)) return static_cast<int>(HOST_REG_KEY_DELETED);
    regfile_key *section = find_section(file, key->path);
    regfile_value *value = section ? find_value(section, name) : nullptr;
    if (!value) return static_cast<int>(HOST_REG_NOT_FOUND);
    section->values.erase(section->values.begin() + (value - section->values.data()));
    *changed = true;
    return static_cast<int>(HOST_REG_OK);
  });
}

int host_reg_delete_key(host_key parent, const char *subkey) {
  std::string path;
  if (!subkey || !*subkey) return HOST_REG_INVALID_PARAMETER;
  if (!child_path(parent, subkey, &path)) return HOST_REG_BAD_PATHNAME;
  return store_change([&](regfile *file, bool *changed) {
    if (!key_exists(*file, parent->path)) return static_cast<int>(HOST_REG_KEY_DELETED);
    if (!key_exists(*file, path)) return static_cast<int>(HOST_REG_NOT_FOUND);
    if (has_subkeys(*file, path)) return static_cast<int>(HOST_REG_ACCESS_DENIED);
    // A key that only its subkey implied goes with it: the store keeps no empty
    // sections that nobody made.
    for (size_t at = 0; at < file->keys.size(); at++)
      if (regfile_same_name(file->keys[at].path, path)) {
        file->keys.erase(file->keys.begin() + static_cast<long>(at));
        break;
      }
    *changed = true;
    return static_cast<int>(HOST_REG_OK);
  });
}

int host_reg_enum(host_key key, int subkeys, void (*each)(const char *name, void *context),
                  void *context) {
  int result = store_load();
  if (result != HOST_REG_OK) return result;
  if (!key_exists(cache.file, key->path)) return HOST_REG_KEY_DELETED;
  // The names are taken first: a write by the caller would replace the cached store.
  std::vector<std::string> named;
  if (!subkeys) {
    regfile_key *section = find_section(&cache.file, key->path);
    if (section)
      for (const auto &value : section->values) named.push_back(value.name);
  } else {
    // A subkey is the next path component of any section below the key, named once.
    for (const auto &section : cache.file.keys) {
      if (!below(section.path, key->path)) continue;
      std::string rest = section.path.substr(key->path.size() + 1);
      std::string name = rest.substr(0, rest.find('\\'));
      bool seen = false;
      for (const auto &earlier : named) seen = seen || regfile_same_name(earlier, name);
      if (!seen) named.push_back(name);
    }
  }
  for (const auto &name : named) each(name.c_str(), context);
  return HOST_REG_OK;
}
