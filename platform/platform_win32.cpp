// The host interface on Windows. Only calls into the operating system live here;
// anything that can be written portably belongs in a portable file (see winargs).

// rand_s, the run time's cryptographic random numbers, is declared only on request.
#define _CRT_RAND_S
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
const char DEFAULT_LINKER[] = "link";
const char DEFAULT_ASSEMBLER[] = "masm";
const char TEXT_LINE_END[] = "\r\n";
const bool SLASH_BEGINS_PATHS = false;
const bool O_SUFFIX_IS_OBJECT = false;

// CreateProcess takes at most 32,767 characters, the terminating null included.
constexpr size_t MAX_COMMAND_LINE = 32767;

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

// Opens a file for reading whoever else has it open (a running program is), or gives
// INVALID_HANDLE_VALUE.
static HANDLE open_for_reading(const char *path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

static bool same_contents(HANDLE a, HANDLE b) {
  static char buffer_a[64 * 1024], buffer_b[64 * 1024];
  for (;;) {
    DWORD n = 0, m = 0;
    if (!ReadFile(a, buffer_a, sizeof buffer_a, &n, nullptr)) return false;
    while (m < n) {
      DWORD got = 0;
      if (!ReadFile(b, buffer_b + m, n - m, &got, nullptr) || got == 0) return false;
      m += got;
    }
    if (n == 0) {
      DWORD got = 0;
      return ReadFile(b, buffer_b, 1, &got, nullptr) && got == 0;
    }
    if (std::memcmp(buffer_a, buffer_b, n) != 0) return false;
  }
}

// Whether `path` is the running program: the same file, or a copy of its bytes (a
// wrapper copied under the name of the program it wraps).
static bool is_this_program(const std::string &path) {
  char self_path[MAX_PATH + 1];
  DWORD len = GetModuleFileNameA(nullptr, self_path, sizeof self_path);
  if (len == 0 || len >= sizeof self_path) return false;
  HANDLE self = open_for_reading(self_path);
  if (self == INVALID_HANDLE_VALUE) return false;
  HANDLE other = open_for_reading(path.c_str());
  bool same = false;
  BY_HANDLE_FILE_INFORMATION a, b;
  if (other != INVALID_HANDLE_VALUE && GetFileInformationByHandle(self, &a) &&
      GetFileInformationByHandle(other, &b)) {
    if (a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
        a.nFileIndexLow == b.nFileIndexLow)
      same = true;
    else if (a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow)
      same = same_contents(self, other);
  }
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  CloseHandle(self);
  return same;
}

// A file to run for `candidate`: a file and, when `skip_self`, not this program.
static bool usable(const std::string &candidate, bool skip_self) {
  return is_file(candidate) && !(skip_self && is_this_program(candidate));
}

// The file that `name` stands for, as given or with each of the executable extensions
// when its last component has none; empty when there is none.
static std::string find_with_extensions(const std::string &name, bool skip_self) {
  size_t last = name.find_last_of("\\/:");
  size_t start = last == std::string::npos ? 0 : last + 1;
  if (name.find('.', start) != std::string::npos)
    return usable(name, skip_self) ? name : std::string();
  static const char *const EXTENSIONS[] = {".com", ".exe", ".bat", ".cmd"};
  for (const char *extension : EXTENSIONS) {
    std::string candidate = name + extension;
    if (usable(candidate, skip_self)) return candidate;
  }
  return std::string();
}

// Finds `program` as the run time's path-searching spawn does: relative to the current
// directory first, then, for a name without a directory or drive, in each directory
// of PATH in turn. A bare name found to be this program is passed over there.
static std::string find_program(const char *program) {
  std::string name = program;
  if (name.empty()) return name;
  bool has_directory =
      name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':');
  std::string found = find_with_extensions(name, !has_directory);
  if (!found.empty()) return found;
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
      found = find_with_extensions(dir + name, true);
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

int spawn_wait(const char *program, const char *const *argv, int *status) {
  HANDLE process = nullptr;
  int err = start_program(program, argv, &process);
  if (err != 0) return err;
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED ||
      !GetExitCodeProcess(process, &code)) {
    err = crt_error(GetLastError());
    CloseHandle(process);
    return err;
  }
  CloseHandle(process);
  *status = static_cast<int>(code);
  return 0;
}

int spawn_replace(const char *program, const char *const *argv) {
  HANDLE process = nullptr;
  int err = start_program(program, argv, &process);
  if (err != 0) return err;
  CloseHandle(process);
  return 0;
}

unsigned long current_pid() { return GetCurrentProcessId(); }

int own_program_path(std::string *path) {
  // A result that fills the buffer may be cut short: tried again with a larger one.
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return crt_error(GetLastError());
    if (n < buffer.size()) {
      path->assign(buffer.data(), n);
      return 0;
    }
    if (buffer.size() >= 32768) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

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

// A security descriptor whose access list grants the current user full control and
// no one else anything, inherited by what is created inside.
struct owner_only_descriptor {
  SECURITY_DESCRIPTOR descriptor;
  char acl[256];
  char user[256];
};

static int make_owner_only(owner_only_descriptor *d) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return crt_error(GetLastError());
  DWORD needed = 0;
  BOOL got = GetTokenInformation(token, TokenUser, d->user, sizeof d->user, &needed);
  DWORD last = GetLastError();
  CloseHandle(token);
  if (!got) return crt_error(last);
  PSID sid = reinterpret_cast<TOKEN_USER *>(d->user)->User.Sid;
  ACL *acl = reinterpret_cast<ACL *>(d->acl);
  if (!InitializeAcl(acl, sizeof d->acl, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             GENERIC_ALL, sid) ||
      !InitializeSecurityDescriptor(&d->descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&d->descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&d->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return crt_error(GetLastError());
  return 0;
}

int make_private_directory(const char *parent, const char *prefix, std::string *path) {
  std::string dir;
  if (parent && parent[0]) {
    dir = parent;
  } else {
    dir = temporary_directory();
    if (dir.empty()) return crt_error(GetLastError());
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  dir += prefix ? prefix : "";
  owner_only_descriptor owner_only;
  int err = make_owner_only(&owner_only);
  if (err != 0) return err;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &owner_only.descriptor, FALSE};
  // CreateDirectory fails on an existing name, so a name taken by someone else is
  // never shared: try another.
  for (unsigned attempt = 0; attempt < 100; attempt++) {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) return EINVAL;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", high, low);
    std::string candidate = dir + suffix;
    if (CreateDirectoryA(candidate.c_str(), &attributes)) {
      *path = candidate;
      return 0;
    }
    DWORD last = GetLastError();
    if (last != ERROR_ALREADY_EXISTS && last != ERROR_FILE_EXISTS) return crt_error(last);
  }
  return EEXIST;
}

int short_path_name(const char *path, std::string *short_path) {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    DWORD len = GetShortPathNameA(path, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (len == 0) return crt_error(GetLastError());
    if (len < buffer.size()) {
      short_path->assign(buffer.data(), len);
      return 0;
    }
    buffer.resize(len + 1);
  }
}

int remove_directory(const char *path) {
  return RemoveDirectoryA(path) ? 0 : crt_error(GetLastError());
}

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
    return last == ERROR_FILE_NOT_FOUND || last == ERROR_NO_MORE_FILES ? 0 : crt_error(last);
  }
  do {
    if (std::strcmp(data.cFileName, ".") == 0 || std::strcmp(data.cFileName, "..") == 0) continue;
    names->push_back(data.cFileName);
  } while (FindNextFileA(find, &data));
  FindClose(find);
  std::sort(names->begin(), names->end());
  return 0;
}

int file_size(const char *path, int64_t *size) {
  struct _stat64 st;
  if (_stat64(path, &st) != 0) return errno;
  if (st.st_mode & _S_IFDIR) return EISDIR;
  *size = static_cast<int64_t>(st.st_size);
  return 0;
}

int file_time_ns(const char *path, int64_t *time, uint64_t *size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return crt_error(GetLastError());
  // FILETIME counts 100 ns steps from 1601.
  constexpr int64_t FROM_1601 = 116444736000000000;
  int64_t ticks = int64_t(uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 |
                          data.ftLastWriteTime.dwLowDateTime);
  *time = (ticks - FROM_1601) * 100;
  *size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
  return 0;
}

int open_regular_file(const char *path, FILE **file, uint64_t *size) {
  // The run time refuses a directory as a permission fault; say what it is.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return EISDIR;
  errno = 0;
  FILE *f = std::fopen(path, "rb");
  if (!f) return errno ? errno : EINVAL;
  // Devices and pipes (CON, NUL, named pipes) open as streams too.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
  LARGE_INTEGER bytes;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes)) {
    std::fclose(f);
    return EINVAL;
  }
  *file = f;
  *size = uint64_t(bytes.QuadPart);
  return 0;
}

bool stream_is_terminal(FILE *stream) {
  // The run time's isatty is also true of NUL and serial ports: only a console counts.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int read_at(FILE *file, uint64_t offset, void *buffer, size_t size, size_t *got) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  size_t done = 0;
  while (done < size) {
    // An offset in the request makes the read independent of the handle's own position.
    OVERLAPPED at = {};
    uint64_t from = offset + done;
    at.Offset = DWORD(from);
    at.OffsetHigh = DWORD(from >> 32);
    size_t left = size - done;
    DWORD want = left > (DWORD(1) << 30) ? (DWORD(1) << 30) : DWORD(left);
    DWORD n = 0;
    if (!ReadFile(h, static_cast<char *>(buffer) + done, want, &n, &at)) {
      DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      return crt_error(error);
    }
    if (n == 0) break;
    done += n;
  }
  *got = done;
  return 0;
}

int stream_size(FILE *file, uint64_t *size) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  LARGE_INTEGER bytes;
  if (GetFileType(h) != FILE_TYPE_DISK) return EINVAL;
  if (!GetFileSizeEx(h, &bytes)) return crt_error(GetLastError());
  *size = uint64_t(bytes.QuadPart);
  return 0;
}

// The process heap serves every thread; nothing to limit.
void share_allocator_heap() {}

static void (*volatile termination_cleanup)() = nullptr;

// Runs on a thread of its own, so the cleanup may do anything; the status is the one
// the system's default handler ends the process with.
static BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (termination_cleanup) termination_cleanup();
  ExitProcess(STATUS_CONTROL_C_EXIT);
  return TRUE;
}

int on_termination(void (*cleanup)()) {
  termination_cleanup = cleanup;
  return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : crt_error(GetLastError());
}
