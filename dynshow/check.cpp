// --check: every file read whole and its records checked, nothing shown but one line
// for each file that is damaged or cannot be read. A database is also held to the
// counts its writer can write: sums of 32-bit counts, so never below zero and never
// other than a number.
#include "dynshow.h"

#include <cstring>

struct count_check {
  bool damaged;
  show_error error;
};

static void check_started(void *) {}

// The first count of `words` that the writer cannot have written, as damage at its
// offset; false when there is none.
static bool bad_count(const show_record &r, const unsigned char *words, uint32_t count, uint64_t at,
                      const char *what, show_error *error) {
  for (uint32_t i = 0; i < count; i++) {
    float value = record_count(r, words, i);
    if (value >= 0) continue;
    std::string text = what;
    if (value != value) {
      text += " is not a number";
    } else {
      text += ' ';
      append_float(&text, value);
      text += " is below zero";
    }
    *error = {true, at + 4 * uint64_t(i), text};
    return true;
  }
  return false;
}

static bool check_record(void *context, const show_record *r) {
  auto *check = static_cast<count_check *>(context);
  // Counts in a .dyn file are 32-bit integers: any value is one a run can write.
  if (!r->float_counts) return true;
  check->damaged =
      bad_count(*r, r->block_counts, r->block_count, r->counts_at, "block count", &check->error) ||
      bad_count(*r, r->other_counts, r->other_count, r->counts_at + 4 * uint64_t(r->block_count),
                "other count", &check->error);
  return !check->damaged;
}

static int check_file(show_output *o, const char *path) {
  profile_info info;
  count_check check = {false, {}};
  show_error error;
  int status = profile_read(path, &info, check_started, check_record, &check, &error);
  if (status == 0 && !check.damaged) return 0;
  std::string &t = output_piece(o);
  t = error_line(path, check.damaged ? check.error : error, o->names_escaped);
  t += "\n";
  output_put(o);
  return 1;
}

int check_files(const show_options &options, show_output *o) {
  int status = 0;
  for (const char *path : options.files) status |= check_file(o, path);
  return status;
}
