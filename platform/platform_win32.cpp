// The host interface on Windows. Only calls into the operating system live here;
// anything that can be written portably belongs in a portable file (see winargs).
#include "platform.h"
#include "winargs.h"

#include <io.h>
#include <windows.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char PATH_SEPARATOR = '\\';
const char TEXT_LINE_END[] = "\r\n";

// CreateProcess takes at most 32,767 characters, the terminating null included.
static const size_t MAX_COMMAND_LINE = 32767;

static void set_error(int *error, int value) {
  if (error) *error = value;
}

// Win32 error codes and the C run-time error numbers they stand for; anything not
// listed is EINVAL.
static const struct {
  DWORD win32;
  int crt;
} ERROR_MAP[] = {
    {ERROR_INVALID_FUNCTION, EINVAL},
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_ARENA_TRASHED, ENOMEM},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_INVALID_BLOCK, ENOMEM},
    {ERROR_BAD_ENVIRONMENT, E2BIG},
    {ERROR_BAD_FORMAT, ENOEXEC},
    {ERROR_INVALID_ACCESS, EINVAL},
    {ERROR_INVALID_DATA, EINVAL},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_CURRENT_DIRECTORY, EACCES},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_NO_MORE_FILES, ENOENT},
    {ERROR_WRITE_PROTECT, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_CANNOT_MAKE, EACCES},
    {ERROR_FAIL_I24, EACCES},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NO_PROC_SLOTS, EAGAIN},
    {ERROR_DRIVE_LOCKED, EACCES},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_INVALID_TARGET_HANDLE, EBADF},
    {ERROR_WAIT_NO_CHILDREN, ECHILD},
    {ERROR_CHILD_NOT_COMPLETE, ECHILD},
    {ERROR_DIRECT_ACCESS_HANDLE, EBADF},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_SEEK_ON_DEVICE, EACCES},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_NOT_LOCKED, EACCES},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_MAX_THRDS_REACHED, EAGAIN},
    {ERROR_LOCK_FAILED, EACCES},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, ENOENT},
    {ERROR_NESTING_NOT_ALLOWED, EAGAIN},
    {ERROR_EXE_MARKED_INVALID, ENOEXEC},
    {ERROR_BAD_EXE_FORMAT, ENOEXEC},
    {ERROR_DIRECTORY, ENOENT},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
};

static int crt_error(DWORD win32) {
  for (const auto &entry : ERROR_MAP)
    if (entry.win32 == win32) return entry.crt;
  return EINVAL;
}

static bool is_file(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file that `name` stands for, as given or with each of the executable extensions
// when its last component has none; empty when there is none.
static std::string find_with_extensions(const std::string &name) {
  size_t last = name.find_last_of("\\/:");
  size_t start = last == std::string::npos ? 0 : last + 1;
  if (name.find('.', start) != std::string::npos) return is_file(name) ? name : std::string();
  static const char *const EXTENSIONS[] = {".com", ".exe", ".bat", ".cmd"};
  for (const char *extension : EXTENSIONS) {
    std::string candidate = name + extension;
    if (is_file(candidate)) return candidate;
  }
  return std::string();
}

// Finds `program` as the run time's path-searching spawn does: relative to the current
// directory first, then, for a name without a directory or drive, in each directory
// of PATH in turn.
static std::string find_program(const char *program) {
  std::string name = program;
  if (name.empty()) return name;
  std::string found = find_with_extensions(name);
  if (!found.empty()) return found;
  bool has_directory =
      name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':');
  if (has_directory) return std::string();
  const char *path = std::getenv("PATH");
  if (!path) return std::string();
  const char *p = path;
  for (;;) {
    const char *end = std::strchr(p, ';');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    if (len > 0) {
      std::string dir(p, len);
      if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
      found = find_with_extensions(dir + name);
      if (!found.empty()) return found;
    }
    if (!end) break;
    p = end + 1;
  }
  return std::string();
}

// Starts `program` with `argv`; stores the process handle in *process. Returns 0 or a
// C run-time error number.
static int start_program(const char *program, const char *const *argv, HANDLE *process) {
  std::string command_line = join_windows_command_line(argv);
  if (command_line.size() + 1 > MAX_COMMAND_LINE) return E2BIG;
  std::string path = find_program(program);
  if (path.empty()) return ENOENT;
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  if (!CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info))
    return crt_error(GetLastError());
  CloseHandle(info.hThread);
  *process = info.hProcess;
  return 0;
}

int spawn_wait(const char *program, const char *const *argv, int *error) {
  HANDLE process = nullptr;
  int err = start_program(program, argv, &process);
  if (err != 0) {
    set_error(error, err);
    return -1;
  }
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED ||
      !GetExitCodeProcess(process, &code)) {
    set_error(error, crt_error(GetLastError()));
    CloseHandle(process);
    return -1;
  }
  CloseHandle(process);
  set_error(error, 0);
  return static_cast<int>(code);
}

int spawn_replace(const char *program, const char *const *argv, int *error) {
  HANDLE process = nullptr;
  int err = start_program(program, argv, &process);
  if (err != 0) {
    set_error(error, err);
    return -1;
  }
  CloseHandle(process);
  set_error(error, 0);
  return 0;
}

unsigned long current_pid() { return GetCurrentProcessId(); }

static bool is_directory(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// GetTempPath takes TMP, TEMP, USERPROFILE or the Windows directory, the first that is
// set, without asking whether it is a directory. Go on down the same list past values
// that are not, so that a stale TMP does not leave the process without a place.
static std::string temporary_directory() {
  char buffer[MAX_PATH + 1];
  DWORD len = GetTempPathA(sizeof buffer, buffer);
  std::string first = len > 0 && len <= MAX_PATH ? std::string(buffer, len) : std::string();
  if (first.empty() || is_directory(first)) return first;
  for (const char *name : {"TEMP", "USERPROFILE"}) {
    const char *value = std::getenv(name);
    if (value && value[0] && is_directory(value)) return value;
  }
  len = GetWindowsDirectoryA(buffer, sizeof buffer);
  if (len > 0 && len <= MAX_PATH && is_directory(buffer)) return std::string(buffer, len);
  return first;
}

int make_private_directory(const char *parent, const char *prefix, std::string *path, int *error) {
  std::string dir;
  if (parent && parent[0]) {
    dir = parent;
  } else {
    dir = temporary_directory();
    if (dir.empty()) {
      set_error(error, crt_error(GetLastError()));
      return -1;
    }
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  dir += prefix ? prefix : "";
  // CreateDirectory fails on an existing name, so a name taken by someone else is
  // never shared: try the next one.
  unsigned long seed = (GetCurrentProcessId() << 16) ^ GetTickCount();
  for (unsigned attempt = 0; attempt < 1000; attempt++) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08lx", (seed + attempt * 7919UL) & 0xffffffffUL);
    std::string candidate = dir + suffix;
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      *path = candidate;
      set_error(error, 0);
      return 0;
    }
    DWORD last = GetLastError();
    if (last != ERROR_ALREADY_EXISTS && last != ERROR_FILE_EXISTS) {
      set_error(error, crt_error(last));
      return -1;
    }
  }
  set_error(error, EEXIST);
  return -1;
}

int remove_directory(const char *path) { return RemoveDirectoryA(path) ? 0 : -1; }

int list_directory(const char *dir, const char *pattern, std::vector<std::string> *names) {
  names->clear();
  std::string search = dir;
  if (!search.empty() && search.back() != '\\' && search.back() != '/') search += '\\';
  search += pattern;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(search.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // No match in a readable directory is an empty list, not a failure.
    DWORD last = GetLastError();
    return last == ERROR_FILE_NOT_FOUND || last == ERROR_NO_MORE_FILES ? 0 : -1;
  }
  do {
    if (std::strcmp(data.cFileName, ".") == 0 || std::strcmp(data.cFileName, "..") == 0) continue;
    names->push_back(data.cFileName);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names->begin(), names->end());
  return 0;
}

int64_t file_mtime(const char *path) {
  struct _stat64 st;
  if (_stat64(path, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

int file_time_ns(const char *path, int64_t *time, uint64_t *size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
    errno = crt_error(GetLastError());
    return -1;
  }
  // FILETIME counts 100 ns steps from 1601.
  constexpr int64_t FROM_1601 = 116444736000000000;
  int64_t ticks = int64_t(uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 |
                          data.ftLastWriteTime.dwLowDateTime);
  *time = (ticks - FROM_1601) * 100;
  *size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return 0;
}

FILE *open_regular_file(const char *path, int *error) {
  // The run time refuses a directory as a permission fault; say what it is.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = EISDIR;
    return nullptr;
  }
  errno = 0;
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    *error = errno ? errno : EINVAL;
    return nullptr;
  }
  // Devices and pipes (CON, NUL, named pipes) open as streams too.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    std::fclose(f);
    *error = EINVAL;
    return nullptr;
  }
  return f;
}

const char *get_env(const char *name) { return std::getenv(name); }

int replace_file(const char *from, const char *to) {
  // The run time's rename refuses an existing target.
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return 0;
  errno = crt_error(GetLastError());
  return -1;
}

int sync_file(FILE *file) {
  if (std::fflush(file) != 0) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
    errno = h == INVALID_HANDLE_VALUE ? EBADF : crt_error(GetLastError());
    return -1;
  }
  return 0;
}
