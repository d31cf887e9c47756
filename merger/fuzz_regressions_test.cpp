// Replays every input that fuzzing found a fault with, through the same steps as the fuzz
// target: read, dump, database. The sanitizer build checks the memory accesses.
#include "fuzz_regressions.h"
#include "test_dyn.h"

#include <gtest/gtest.h>

namespace {

TEST(fuzz_regressions, every_kept_input_is_handled) {
  for (const fuzz_regression *r = fuzz_regressions; r->name; r++) {
    SCOPED_TRACE(r->name);
    for (uint32_t options : {0u, SIG_FIRST_ARCH}) {
      reset_merger();
      option_signature = options;
      testing::internal::CaptureStderr();
      dyn_status status = read_bytes(bytes(r->data, r->data + r->size), "r.dyn");
      testing::internal::GetCapturedStderr();
      EXPECT_GE(int(status), int(DYN_OK));
      out_buffer out;
      dump_tree(&out, routine_table_root(), 0);
      write_dpi_records(&out);
      EXPECT_GE(out.data.size(), 12u);
    }
  }
  reset_merger();
}

}  // namespace
