// How alike two profiles are. Each block's count is taken as its share of the whole
// profile's block total; the overall figure is the sum, over the routines both profiles
// hold and their blocks, of the smaller of the two shares. It is 1 exactly when both
// profiles hold the same routines with counts in the same proportions, and 0 when they
// have no counted block in common. The figure of one routine is the same sum with shares
// of that routine's own total.
#include "dynshow.h"

#include <algorithm>

bool overlap_add(void *context, const show_record *record) {
  auto *side = static_cast<overlap_side *>(context);
  overlap_routine routine;
  routine.key = routine_key(record);
  routine.file = record->file;
  if (!record->entry_names.empty()) routine.name = record->entry_names[0];
  routine.blocks.assign(record->block_counts.begin(), record->block_counts.end());
  side->routines.push_back(std::move(routine));
  return true;
}

void overlap_finish(overlap_side *side) {
  auto &list = side->routines;
  std::stable_sort(
      list.begin(), list.end(),
      [](const overlap_routine &a, const overlap_routine &b) { return a.key < b.key; });
  // Records of one routine are summed into the first, over its blocks, as the merger
  // sums them.
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); i++) {
    if (kept > 0 && list[kept - 1].key == list[i].key) {
      auto &into = list[kept - 1].blocks;
      size_t n = std::min(into.size(), list[i].blocks.size());
      for (size_t k = 0; k < n; k++) into[k] += list[i].blocks[k];
      continue;
    }
    if (kept != i) list[kept] = std::move(list[i]);
    kept++;
  }
  list.resize(kept);
  side->total = 0;
  for (const auto &routine : list)
    for (double count : routine.blocks) side->total += count;
}

// The sum over the blocks both lists have of min(a * scale_a, b * scale_b). With the
// scales the other side's totals, this is the sum of the smaller shares times both
// totals: integer counts keep it exact, so a profile against itself or a scaled copy
// comes out at exactly 1.
static double cross_minimum(const std::vector<double> &a, double scale_a,
                            const std::vector<double> &b, double scale_b) {
  size_t n = std::min(a.size(), b.size());
  double figure = 0;
  for (size_t i = 0; i < n; i++) figure += std::min(a[i] * scale_a, b[i] * scale_b);
  return figure;
}

static double sum(const std::vector<double> &blocks) {
  double total = 0;
  for (double count : blocks) total += count;
  return total;
}

// The sum of the smaller shares over the blocks both lists have; two totals of zero are
// alike (1), one alone has nothing in common with the other (0).
static double shared_shares(const std::vector<double> &a, double total_a,
                            const std::vector<double> &b, double total_b) {
  if (total_a == 0 || total_b == 0) return total_a == total_b ? 1 : 0;
  return std::min(cross_minimum(a, total_b, b, total_a) / (total_a * total_b), 1.0);
}

overlap_result overlap_compute(const overlap_side &base, const overlap_side &test) {
  overlap_result result;
  double shared = 0;
  size_t i = 0, j = 0;
  const auto &a = base.routines, &b = test.routines;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
      result.only_base.push_back(i++);
    } else if (i == a.size() || b[j].key < a[i].key) {
      result.only_test.push_back(j++);
    } else {
      double figure = shared_shares(a[i].blocks, sum(a[i].blocks), b[j].blocks, sum(b[j].blocks));
      result.shared.push_back({i, j, figure});
      shared += cross_minimum(a[i].blocks, test.total, b[j].blocks, base.total);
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
