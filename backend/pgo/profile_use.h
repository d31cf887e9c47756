// Optimization with a profile (-mIPOPT_prof_use): the counts of the profile database go
// to LLVM's profile-guided optimization as function entry counts and branch weights.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ccback_lto.h"

namespace llvm {
class Module;
class ProfileSummary;
}  // namespace llvm

// One routine of the database, its counts rounded to whole numbers.
struct profile_counts {
  uint32_t signature = 0;
  std::vector<uint64_t> blocks;
  std::vector<uint64_t> others;
};

struct profile_database {
  std::map<std::string, profile_counts> routines;  // by their keys, "file(name)"
  std::shared_ptr<llvm::ProfileSummary> summary;   // of all counts, for hot and cold
};

// The database that -mIPOPT_prof_use names: `file` when given, else the one dynfold
// writes: PROF_DIR (default ".") and PROF_DPI (default "pgopti.dpi"), from the environment.
std::string profile_database_path(const std::string &file);

// Reads the database at `path` into *database. Returns 0, or 1 with *error naming the
// file and saying what is wrong with it.
int profile_read_database(const std::string &path, profile_database *database, std::string *error);

// Gives every profiled routine of `module` that the database holds a record for its
// counts: the entry count, and branch weights in place of those it had. A routine whose
// record no longer fits it keeps none, and *warnings gets one line naming it. The
// database's summary goes with the module. Returns 0.
int profile_annotate(llvm::Module &module, const profile_database &database,
                     std::vector<std::string> *warnings);
