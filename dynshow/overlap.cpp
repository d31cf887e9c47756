// How alike two profiles are. Each block's count is taken as its share of the whole
// profile's block total; the overall figure is the sum, over the routines both profiles
// hold and their blocks, of the smaller of the two shares. It is 1 exactly when both
// profiles hold the same routines with counts in the same proportions, and 0 when they
// have no counted block in common. The figure of one routine is the same sum with shares
// of that routine's own total.
#include "dynshow.h"

#include <algorithm>
#include <new>
#include <string_view>

void overlap_add(overlap_side *side, const show_record &record) {
  std::string key = routine_key(record);
  overlap_routine routine;
  routine.key_at = side->text.size();
  routine.key_length = uint32_t(key.size());
  routine.file_length = uint32_t(record.file.length);
  routine.blocks_at = side->counts.size();
  routine.block_count = record.block_count;
  side->routines.push_back(routine);
  side->text += key;
  for (uint32_t i = 0; i < record.block_count; i++)
    side->counts.push_back(record_count(record, record.block_counts, i));
}

std::string overlap_file(const overlap_side &side, const overlap_routine &routine) {
  return side.text.substr(routine.key_at, routine.file_length);
}

std::string overlap_name(const overlap_side &side, const overlap_routine &routine) {
  return side.text.substr(routine.key_at + routine.file_length + 1,
                          routine.key_length - routine.file_length - 2);
}

static std::string_view key_of(const overlap_side &side, const overlap_routine &routine) {
  return std::string_view(side.text).substr(routine.key_at, routine.key_length);
}

static const float *blocks_of(const overlap_side &side, const overlap_routine &routine) {
  return side.counts.data() + routine.blocks_at;
}

void overlap_finish(overlap_side *side) {
  auto &list = side->routines;
  // Keys compare as unsigned bytes (as string_view compares); records of one routine stay
  // in file order.
  std::sort(list.begin(), list.end(), [side](const overlap_routine &a, const overlap_routine &b) {
    int order = key_of(*side, a).compare(key_of(*side, b));
    return order != 0 ? order < 0 : a.key_at < b.key_at;
  });
  // Records of one routine are summed into the first, over its blocks, in single
  // precision as the merger sums them.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); i++) {
    if (kept > 0 && key_of(*side, list[kept - 1]) == key_of(*side, list[i])) {
      const overlap_routine &into = list[kept - 1];
      uint32_t n = std::min(into.block_count, list[i].block_count);
      for (uint32_t k = 0; k < n; k++)
        side->counts[into.blocks_at + k] += side->counts[list[i].blocks_at + k];
      continue;
    }
    list[kept++] = list[i];
  }
  list.resize(kept);
  side->total = 0;
  for (const auto &routine : list)
    for (uint32_t k = 0; k < routine.block_count; k++) side->total += blocks_of(*side, routine)[k];
}

// The sum over the blocks both lists have of min(a * scale_a, b * scale_b). With the
// scales the other side's totals, this is the sum of the smaller shares times both
// totals: integer counts keep it exact, so a profile against itself or a scaled copy
// comes out at exactly 1.
static double cross_minimum(const overlap_side &side_a, const overlap_routine &a, double scale_a,
                            const overlap_side &side_b, const overlap_routine &b, double scale_b) {
  uint32_t n = std::min(a.block_count, b.block_count);
  const float *x = blocks_of(side_a, a), *y = blocks_of(side_b, b);
  double figure = 0;
  for (uint32_t i = 0; i < n; i++) figure += std::min(x[i] * scale_a, y[i] * scale_b);
  return figure;
}

static double sum(const overlap_side &side, const overlap_routine &routine) {
  double total = 0;
  for (uint32_t k = 0; k < routine.block_count; k++) total += blocks_of(side, routine)[k];
  return total;
}

// The sum of the smaller shares over the blocks both lists have; two totals of zero are
// alike (1), one alone has nothing in common with the other (0).
static double shared_shares(const overlap_side &side_a, const overlap_routine &a,
                            const overlap_side &side_b, const overlap_routine &b) {
  double total_a = sum(side_a, a), total_b = sum(side_b, b);
  if (total_a == 0 || total_b == 0) return total_a == total_b ? 1 : 0;
  return std::min(cross_minimum(side_a, a, total_b, side_b, b, total_a) / (total_a * total_b), 1.0);
}

overlap_result overlap_compute(const overlap_side &base, const overlap_side &test) {
  overlap_result result;
  double shared = 0;
  size_t i = 0, j = 0;
  const auto &a = base.routines, &b = test.routines;
  while (i < a.size() || j < b.size()) {
    int order = i == a.size()   ? 1
                : j == b.size() ? -1
                                : key_of(base, a[i]).compare(key_of(test, b[j]));
    if (order < 0) {
      result.only_base.push_back(i++);
    } else if (order > 0) {
      result.only_test.push_back(j++);
    } else {
      result.shared.push_back({i, j, shared_shares(base, a[i], test, b[j])});
      shared += cross_minimum(base, a[i], test.total, test, b[j], base.total);
      i++;
      j++;
    }
  }
  result.overlap = 0;
  if (base.total != 0 && test.total != 0) {
    result.overlap = std::min(shared / (base.total * test.total), 1.0);
  } else {
    // Profiles without a count: alike only when both are empty of counts and hold the
    // same routines.
    bool same_routines = result.only_base.empty() && result.only_test.empty();
    result.overlap = base.total == 0 && test.total == 0 && same_routines ? 1 : 0;
  }
  return result;
}

// ---- --overlap: both profiles read, compared and written

struct side_reading {
  overlap_side *side;
  bool out_of_memory;
  uint64_t failed_at;
};

static void side_started(void *) {}

static bool side_record(void *context, const show_record *record) {
  auto *reading = static_cast<side_reading *>(context);
  try {
    overlap_add(reading->side, *record);
  } catch (const std::bad_alloc &) {
    reading->out_of_memory = true;
    reading->failed_at = record->offset;
    return false;
  }
  return true;
}

static int read_side(show_output *o, const char *path, overlap_side *side) {
  profile_info info;
  show_error error;
  side_reading reading = {side, false, 0};
  int status = profile_read(path, &info, side_started, side_record, &reading, &error);
  if (reading.out_of_memory) {
    status = 1;
    error = {true, reading.failed_at, "out of memory"};
  }
  if (status != 0) {
    output_report(o, path, error);
    return 1;
  }
  overlap_finish(side);
  return 0;
}

int show_overlap(const show_options &options, const show_writer &writer, show_output *o) {
  const char *base_path = options.files[0], *test_path = options.files[1];
  overlap_side base, test;
  if (read_side(o, base_path, &base) != 0 || read_side(o, test_path, &test) != 0) return 1;
  overlap_result result;
  try {
    result = overlap_compute(base, test);
  } catch (const std::bad_alloc &) {
    output_report(o, "out of memory comparing the two profiles");
    return 1;
  }
  writer.overlap(o, base_path, test_path, base, test, result);
  return 0;
}
