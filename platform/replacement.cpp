// Replacing a file whole: the order of flush, sync, close and rename, shared by both
// platforms; replacement_posix.cpp and replacement_win32.cpp hold the file calls.
#include <cerrno>

#include "replacement.h"
#include "replacement_host.h"

int replacement_close(replacement *r) {
  int error = 0;
  errno = 0;
  if (std::fflush(r->file) != 0) error = errno ? errno : EIO;
  if (error == 0) error = replacement_host_sync(r->file);
  errno = 0;
  if (std::fclose(r->file) != 0 && error == 0) error = errno ? errno : EIO;
  r->file = nullptr;
  if (error != 0) replacement_discard(r);
  return error;
}

int replacement_install(replacement *r) {
  int error = replacement_host_rename(*r);
  if (error != 0) {
    replacement_discard(r);
    return error;
  }
  replacement_host_forget(r->temp);
  r->temp.clear();
  replacement_host_sync_directory(r->target);
  return 0;
}

void replacement_discard(replacement *r) {
  if (r->file) std::fclose(r->file);
  r->file = nullptr;
  if (r->temp.empty()) return;
  replacement_host_remove(r->temp);
  replacement_host_forget(r->temp);
  r->temp.clear();
}
