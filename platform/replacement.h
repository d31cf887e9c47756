// Replacing a file whole: the new contents go to a temporary file beside the file they
// replace and are renamed over it only once complete and durable, so that a reader
// sees the old file or the new one, never a part, and a failure leaves the old file as
// it was. Used for every file a user keeps (the profile database, the registry store).
#pragma once

#include <cstdio>
#include <string>

struct replacement {
  std::string target;    // the file replaced: a symbolic link's final target
  std::string temp;      // the temporary file beside it
  FILE *file = nullptr;  // open for binary writing while the contents are written
};

// Starts replacing `path`. The target is `path`, or when `path` is a symbolic link the
// file it finally names (the link itself stays). The temporary file is created beside
// the target with an unpredictable name, exclusively and without following a link
// planted at that name, with the target's mode when the target exists and `new_mode`
// (less the umask) when it does not. Until the replacement is installed or discarded,
// SIGINT, SIGTERM and SIGHUP (Ctrl+C and Ctrl+Break on Windows) remove the temporary
// file before the process ends as the signal would end it. A target that exists and is
// not a regular file is refused (EISDIR for a directory, EINVAL otherwise). Returns 0,
// or a C run-time error number with nothing left behind.
int replacement_open(const char *path, unsigned new_mode, replacement *r);

// Flushes, syncs and closes the temporary file. Returns 0 or a C run-time error number;
// on failure the temporary file is removed.
int replacement_close(replacement *r);

// Renames the closed temporary file over the target and syncs the directory where the
// platform has that. Returns 0 or a C run-time error number; on failure the temporary
// file is removed and the target is as it was.
int replacement_install(replacement *r);

// Abandons the replacement at any stage: closes and removes the temporary file.
void replacement_discard(replacement *r);
