// Replacing a file whole on Windows: only the file and console calls live here.
// rand_s, the run time's cryptographic random numbers, is declared only on request.
#define _CRT_RAND_S
#include "replacement.h"
#include "replacement_host.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The temporary files Ctrl+C or Ctrl+Break must remove. The console handler runs on a
// thread of its own; the file is opened with delete sharing so that it can go while
// the program still writes it.
constexpr int PENDING_SLOTS = 4;
static char pending_path[PENDING_SLOTS][MAX_PATH];
static volatile LONG pending_used[PENDING_SLOTS];

static BOOL WINAPI remove_pending(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
    for (int i = 0; i < PENDING_SLOTS; i++)
      if (pending_used[i]) DeleteFileA(pending_path[i]);
  return FALSE;  // the default handler then ends the process as usual
}

static int crt_error_of(DWORD win32) {
  switch (win32) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

void replacement_host_forget(const std::string &temp) {
  for (int i = 0; i < PENDING_SLOTS; i++)
    if (pending_used[i] && temp == pending_path[i]) InterlockedExchange(&pending_used[i], 0);
}

static std::string random_suffix() {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int word = 0; word < 2; word++) {
    unsigned int bits = 0;
    if (rand_s(&bits) != 0) bits = GetTickCount() ^ (GetCurrentProcessId() << 12) ^ word;
    for (int i = 0; i < 8; i++, bits >>= 4) out.push_back(digits[bits & 15]);
  }
  return out;
}

int replacement_open(const char *path, unsigned new_mode, replacement *r) {
  (void)new_mode;  // new files take the directory's inherited access list
  r->file = nullptr;
  r->temp.clear();
  r->target = path;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return EISDIR;
  if (r->target.size() + 22 >= MAX_PATH) return ENAMETOOLONG;

  static bool installed = false;
  if (!installed) installed = SetConsoleCtrlHandler(remove_pending, TRUE) != 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  int error = 0;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
    r->temp = r->target + ".tmp." + random_suffix();
    // CREATE_NEW fails on any existing name, a planted link included.
    h = CreateFileA(r->temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      error = crt_error_of(code);
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    r->temp.clear();
    return error;
  }
  for (int i = 0; i < PENDING_SLOTS; i++)
    if (!pending_used[i]) {
      std::strcpy(pending_path[i], r->temp.c_str());
      InterlockedExchange(&pending_used[i], 1);
      break;
    }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    replacement_discard(r);
    return EMFILE;
  }
  r->file = _fdopen(fd, "wb");
  if (!r->file) {
    error = errno;
    _close(fd);
    replacement_discard(r);
    return error;
  }
  return 0;
}

int replacement_host_sync(FILE *file) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return FlushFileBuffers(h) ? 0 : crt_error_of(GetLastError());
}

int replacement_host_rename(const replacement &r) {
  // The run time's rename refuses an existing target.
  if (MoveFileExA(r.temp.c_str(), r.target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return crt_error_of(GetLastError());
}

// MOVEFILE_WRITE_THROUGH has made the rename durable already.
void replacement_host_sync_directory(const std::string &) {}

void replacement_host_remove(const std::string &temp) { DeleteFileA(temp.c_str()); }
