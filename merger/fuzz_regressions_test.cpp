// Replays every input that fuzzing found a fault with, through the same steps as the fuzz
// target: read and merged on one thread and in small parts on three, dump, database. The
// sanitizer builds check the memory accesses and the threads.
#include "fuzz_regressions.h"
#include "test_dyn.h"

#include <gtest/gtest.h>

namespace {

TEST(fuzz_regressions, every_kept_input_is_handled) {
  for (const fuzz_regression *r = fuzz_regressions; r->name; r++) {
    SCOPED_TRACE(r->name);
    bytes input(r->data, r->data + r->size);
    for (uint32_t options : {0u, SIG_FIRST_ARCH}) {
      std::string outputs[2];
      for (unsigned threads : {1u, 3u}) {
        test_run run;
        run.option_signature = options;
        testing::internal::CaptureStderr();
        dyn_status status = merge_images(&run, {input}, threads);
        std::string messages = testing::internal::GetCapturedStderr();
        out_buffer out;
        dump_tree(&out, routine_table_root(&run.table), 0);
        write_dpi_records(&run, &out);
        EXPECT_GE(out.data.size(), 12u);
        outputs[threads == 1 ? 0 : 1] = std::to_string(status) + "\n" + messages + out.data;
      }
      EXPECT_EQ(outputs[1], outputs[0]) << "options " << options;
    }
  }
}

}  // namespace
