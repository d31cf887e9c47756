// The profile database as LLVM's profile data: entry counts, branch weights and the
// summary from which the optimizer tells hot code from cold.
#include "profile_use.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <llvm/IR/Function.h>
#include <llvm/IR/Instruction.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/ProfDataUtils.h>
#include <llvm/IR/ProfileSummary.h>
#include <llvm/ProfileData/ProfileCommon.h>

#include "platform.h"
#include "profile_format.h"
#include "profile_layout.h"

std::string profile_database_path(const std::string &file) {
  if (!file.empty()) return file;
  const char *dir = std::getenv("PROF_DIR");
  const char *name = std::getenv("PROF_DPI");
  // Joined as dynfold joins them, so that both find the same file.
  return profile_path(dir ? dir : ".", name ? name : DEFAULT_DATABASE_NAME);
}

// A stored count as a whole number; the database holds them in single precision.
static uint64_t whole(float count) {
  if (!(count > 0)) return 0;
  if (count >= 1.8e19f) return UINT64_MAX;
  return uint64_t(std::llround(double(count)));
}

int profile_read_database(const std::string &path, profile_database *database, std::string *error) {
  // Only a regular file: a FIFO would never end, a device never hold a database.
  FILE *in = nullptr;
  uint64_t size = 0;
  if (int failure = open_regular_file(path.c_str(), &in, &size)) {
    *error =
        "cannot read the profile database '" + path + "': " +
        (failure == EINVAL || failure == EISDIR ? "not a regular file" : std::strerror(failure));
    return 1;
  }
  llvm::InstrProfSummaryBuilder summary(llvm::ProfileSummaryBuilder::DefaultCutoffs);
  dpi_reader reader;
  dpi_header header;
  dpi_record r;
  int status = dpi_open_stream(&reader, in, &header);
  while (status == 0) {
    if ((status = dpi_next(&reader, &r)) <= 0) break;
    status = 0;
    std::string_view name = r.entry_count > 0 ? std::string_view(r.names) : std::string_view();
    profile_counts &counts = database->routines[profile_key({r.file, r.file_length}, name)];
    counts.signature = r.signature;
    counts.blocks.resize(r.block_count);
    for (uint32_t i = 0; i < r.block_count; i++) {
      counts.blocks[i] = whole(dpi_block_count(&r, i));
      if (i == 0)
        summary.addEntryCount(counts.blocks[i]);
      else
        summary.addInternalCount(counts.blocks[i]);
    }
    counts.others.resize(r.other_count);
    for (uint32_t i = 0; i < r.other_count; i++) counts.others[i] = whole(dpi_other_count(&r, i));
  }
  int saved_errno = errno;
  if (status < 0) {
    if (reader.error[0] == '\0')
      *error = "cannot read the profile database '" + path +
               "': " + std::strerror(saved_errno ? saved_errno : EIO);
    else
      *error = "'" + path + "' is not a profile database: " + reader.error + " (at offset " +
               std::to_string(reader.error_offset) + ")";
  }
  dpi_close(&reader);
  std::fclose(in);
  if (status < 0) return 1;
  database->summary = summary.getSummary();
  return 0;
}

int profile_annotate(llvm::Module &m, const profile_database &database,
                     std::vector<std::string> *warnings) {
  for (llvm::Function &f : m) {
    routine_layout layout;
    if (!profile_routine(f, &layout)) continue;
    auto found = database.routines.find(profile_key(layout.file, layout.name));
    // A routine the training runs never had is optimized as it would be without a profile.
    if (found == database.routines.end()) continue;
    const profile_counts &p = found->second;
    if (p.blocks.size() != layout.blocks || p.others.size() != layout.counted.size() ||
        (p.signature >> PROFILE_SHAPE_SHIFT & PROFILE_SHAPE_MASK) != layout.shape) {
      warnings->push_back("routine '" + layout.name + "' of '" + layout.file +
                          "' has changed since its profile was recorded; it is optimized "
                          "without the profile");
      continue;
    }
    f.setEntryCount(p.blocks[0]);
    std::vector<std::vector<uint64_t>> weights =
        profile_branch_weights(f, layout, p.blocks, p.others);
    unsigned i = 0;
    for (llvm::BasicBlock &block : f) {
      const std::vector<uint64_t> &w = weights[i++];
      bool ran = false;
      for (uint64_t x : w) ran = ran || x != 0;
      // A branch that never ran keeps what the source said of it.
      if (ran) llvm::setFittedBranchWeights(*block.getTerminator(), w, false);
    }
  }
  if (database.summary)
    m.setProfileSummary(database.summary->getMD(m.getContext()), llvm::ProfileSummary::PSK_Instr);
  return 0;
}
