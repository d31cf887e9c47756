// The host registry on Linux: a .reg text file standing in for the per-user root.
// Only POSIX file calls live here. Every call reads the file afresh; every change is
// a locked read-modify-write that replaces the file atomically before the call returns.
#include "host_registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "regfile.h"

#define ROOT_NAME "HKEY_CURRENT_USER"

struct host_key_rec {
  std::string path;  // full path from the root, as the caller spelled it
};

static host_key_rec current_user = {ROOT_NAME};

host_key host_reg_current_user() { return &current_user; }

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

static int error_code(int error) {
  if (error == EACCES || error == EPERM || error == EROFS) return HOST_REG_ACCESS_DENIED;
  if (error == ENOMEM) return HOST_REG_OUT_OF_MEMORY;
  return HOST_REG_CANT_WRITE;
}

// One line on standard error; the registry calls otherwise print nothing, but a store
// that cannot be used must not fail unexplained.
static void report(const std::string &path, const char *what, int error) {
  std::fprintf(stderr, "%s: registry store: %s: %s\n", path.c_str(), what, std::strerror(error));
}

// One call's view of the store: its path, the lock held, and the parsed contents.
struct store {
  std::string path;
  int lock_fd = -1;
  regfile file;
};

static void store_close(store *s) {
  if (s->lock_fd >= 0) close(s->lock_fd);  // releases the lock
  s->lock_fd = -1;
}

static int make_directories(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return 0;
  if (dir != "/" && dir != ".") make_directories(parent_directory(dir));
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : -1;
}

// Locks the store (shared to read, exclusive to change) and parses it. A missing file
// is an empty registry; a file that cannot be parsed fails and is never written.
static int store_open(store *s, bool change) {
  s->path = store_path();
  std::string lock_path = s->path + ".lock";
  if (change && make_directories(parent_directory(s->path)) != 0) {
    int error = errno;
    report(s->path, "cannot create its directory", error);
    return error_code(error);
  }
  s->lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s->lock_fd < 0) {
    // Readers may go on unlocked (a read-only or missing directory): the file is only
    // ever replaced whole, by rename.
    if (change) {
      int error = errno;
      report(lock_path, "cannot open the lock file", error);
      return error_code(error);
    }
  } else {
    while (flock(s->lock_fd, change ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      report(lock_path, "cannot lock", error);
      store_close(s);
      return error_code(error);
    }
  }
  int fd = open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      s->file.header = REGFILE_HEADER_5;
      s->file.keys.clear();
      return HOST_REG_OK;
    }
    int error = errno;
    report(s->path, "cannot read", error);
    store_close(s);
    return error == EACCES ? HOST_REG_ACCESS_DENIED : HOST_REG_CANT_READ;
  }
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      report(s->path, "cannot read", error);
      store_close(s);
      return HOST_REG_CANT_READ;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  int line = 0;
  std::string reason;
  if (regfile_parse(bytes.data(), bytes.size(), &s->file, &line, &reason) != 0) {
    // Once per process: a program makes many calls, and one line says it all.
    static bool reported = false;
    if (!reported)
      std::fprintf(stderr, "%s:%d: registry store cannot be parsed (%s); it is left unchanged\n",
                   s->path.c_str(), line, reason.c_str());
    reported = true;
    store_close(s);
    return HOST_REG_CORRUPT;
  }
  return HOST_REG_OK;
}

static bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Writes the changed store beside the old one, then renames it into place; on any
// failure the old file stays as it was.
static int store_commit(store *s) {
  std::string text = regfile_format(s->file);
  std::string temp = s->path + ".tmp." + std::to_string(getpid());
  mode_t mode = 0600;
  struct stat st;
  if (stat(s->path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  unlink(temp.c_str());  // a leftover of a process that had our pid and died mid-write
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int error = errno;
    report(temp, "cannot create", error);
    return error_code(error);
  }
  if (!write_all(fd, text) || fsync(fd) != 0) {
    int error = errno;
    close(fd);
    unlink(temp.c_str());
    report(temp, "cannot write", error);
    return error_code(error);
  }
  if (close(fd) != 0) {
    int error = errno;
    unlink(temp.c_str());
    report(temp, "cannot write", error);
    return error_code(error);
  }
  if (rename(temp.c_str(), s->path.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    report(s->path, "cannot replace", error);
    return error_code(error);
  }
  // The rename itself is durable only once the directory is synced.
  int dir = open(parent_directory(s->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return HOST_REG_OK;
}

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

int host_reg_open(host_key parent, const char *subkey, uint32_t access_mask, host_key *key) {
  std::string path;
  if (!child_path(parent, subkey, &path)) return HOST_REG_BAD_PATHNAME;
  store s;
  int result = store_open(&s, false);
  if (result != HOST_REG_OK) return result;
  store_close(&s);
  if (!key_exists(s.file, parent->path)) return HOST_REG_KEY_DELETED;
  if (!key_exists(s.file, path)) return HOST_REG_NOT_FOUND;
  // Write access needs a store the user may replace, as a key the user may only read
  // refuses KEY_WRITE.
  if ((access_mask & HOST_KEY_WRITE & ~HOST_KEY_READ) && !writable(s.path))
    return HOST_REG_ACCESS_DENIED;
  host_key_rec *rec = new (std::nothrow) host_key_rec{path};
  if (!rec) return HOST_REG_OUT_OF_MEMORY;
  *key = rec;
  return HOST_REG_OK;
}

int host_reg_create(host_key parent, const char *subkey, host_key *key) {
  std::string path;
  if (!child_path(parent, subkey, &path)) return HOST_REG_BAD_PATHNAME;
  store s;
  int result = store_open(&s, true);
  if (result != HOST_REG_OK) return result;
  if (!key_exists(s.file, parent->path)) {
    store_close(&s);
    return HOST_REG_KEY_DELETED;
  }
  if (!find_section(&s.file, path)) {
    s.file.keys.push_back(regfile_key{path, {}});
    result = store_commit(&s);
  }
  store_close(&s);
  if (result != HOST_REG_OK) return result;
  host_key_rec *rec = new (std::nothrow) host_key_rec{path};
  if (!rec) return HOST_REG_OUT_OF_MEMORY;
  *key = rec;
  return HOST_REG_OK;
}

int host_reg_close(host_key key) {
  if (key != &current_user) delete key;
  return HOST_REG_OK;
}

int host_reg_query(host_key key, const char *name, uint32_t *type, unsigned char *data,
                   uint32_t *size) {
  store s;
  int result = store_open(&s, false);
  if (result != HOST_REG_OK) return result;
  store_close(&s);
  if (!key_exists(s.file, key->path)) return HOST_REG_KEY_DELETED;
  regfile_key *section = find_section(&s.file, key->path);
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
  store s;
  int result = store_open(&s, true);
  if (result != HOST_REG_OK) return result;
  if (!key_exists(s.file, key->path)) {
    store_close(&s);
    return HOST_REG_KEY_DELETED;
  }
  regfile_key *section = section_for(&s.file, key->path);
  regfile_value *value = find_value(section, name);
  if (!value) {
    section->values.push_back(regfile_value{name ? name : "", type, "", ""});
    value = &section->values.back();
  }
  // An existing value keeps the spelling of its name.
  value->type = type;
  value->data.assign(reinterpret_cast<const char *>(data), size);
  value->text.clear();
  result = store_commit(&s);
  store_close(&s);
  return result;
}

int host_reg_delete_value(host_key key, const char *name) {
  store s;
  int result = store_open(&s, true);
  if (result != HOST_REG_OK) return result;
  if (!key_exists(s.file, key->path)) result = HOST_REG_KEY_DELETED;
  regfile_key *section = result == HOST_REG_OK ? find_section(&s.file, key->path) : nullptr;
  regfile_value *value = section ? find_value(section, name) : nullptr;
  if (result == HOST_REG_OK && !value) result = HOST_REG_NOT_FOUND;
  if (result == HOST_REG_OK) {
    section->values.erase(section->values.begin() + (value - section->values.data()));
    result = store_commit(&s);
  }
  store_close(&s);
  return result;
}

int host_reg_delete_key(host_key parent, const char *subkey) {
  std::string path;
  if (!subkey || !*subkey) return HOST_REG_INVALID_PARAMETER;
  if (!child_path(parent, subkey, &path)) return HOST_REG_BAD_PATHNAME;
  store s;
  int result = store_open(&s, true);
  if (result != HOST_REG_OK) return result;
  if (!key_exists(s.file, parent->path))
    result = HOST_REG_KEY_DELETED;
  else if (!key_exists(s.file, path))
    result = HOST_REG_NOT_FOUND;
  else if (has_subkeys(s.file, path))
    result = HOST_REG_ACCESS_DENIED;
  if (result == HOST_REG_OK) {
    size_t at = 0;
    while (!regfile_same_name(s.file.keys[at].path, path)) at++;
    s.file.keys.erase(s.file.keys.begin() + static_cast<long>(at));
    // The parent stays, even when this key's section was all that implied it.
    std::string up = path.substr(0, path.rfind('\\'));
    if (up.find('\\') != std::string::npos && !find_section(&s.file, up) &&
        !has_subkeys(s.file, up))
      s.file.keys.insert(s.file.keys.begin() + static_cast<long>(at), regfile_key{up, {}});
    result = store_commit(&s);
  }
  store_close(&s);
  return result;
}

int host_reg_enum(host_key key, int subkeys, void (*each)(const char *name, void *context),
                  void *context) {
  store s;
  int result = store_open(&s, false);
  if (result != HOST_REG_OK) return result;
  store_close(&s);
  if (!key_exists(s.file, key->path)) return HOST_REG_KEY_DELETED;
  if (!subkeys) {
    regfile_key *section = find_section(&s.file, key->path);
    if (section)
      for (const auto &value : section->values) each(value.name.c_str(), context);
    return HOST_REG_OK;
  }
  // A subkey is the next path component of any section below the key, named once.
  std::vector<std::string> named;
  for (const auto &section : s.file.keys) {
    if (!below(section.path, key->path)) continue;
    std::string rest = section.path.substr(key->path.size() + 1);
    std::string name = rest.substr(0, rest.find('\\'));
    bool seen = false;
    for (const auto &earlier : named) seen = seen || regfile_same_name(earlier, name);
    if (seen) continue;
    named.push_back(name);
    each(name.c_str(), context);
  }
  return HOST_REG_OK;
}
