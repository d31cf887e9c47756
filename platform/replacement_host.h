// The platform half of replacement.cpp, one implementation per platform.
#pragma once

#include <cstdio>
#include <string>

#include "replacement.h"

// Makes what was flushed to `file` durable. Returns 0 or a C run-time error number.
int replacement_host_sync(FILE *file);

// Renames the temporary file over the target, an existing target included. Returns 0 or
// a C run-time error number.
int replacement_host_rename(const replacement &r);

// Makes a rename in the directory of `target` durable, where the platform has that.
void replacement_host_sync_directory(const std::string &target);

// Deletes the temporary file `temp`.
void replacement_host_remove(const std::string &temp);

// Takes `temp` off the list of files a signal removes.
void replacement_host_forget(const std::string &temp);
