// ccdispatch: stands in for cl.exe and runs ycl.exe or cl.exe, as the per-user flag
// XYCL_use_ycl says, with the same arguments; exits with the compiler's status.
#include <cstdint>
#include <vector>

#include "diagnostics.h"
#include "platform.h"
#include "registry.h"

// The flag, read afresh on every run; a missing key or value is reported and counts as 0.
static uint32_t read_use_ycl() {
  uint32_t flag = 0;
  reg_key key;
  const char *message;
  if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) {
    message = "failed to open Ostrel Compiler registry key";
  } else {
    int read = reg_read_dword(key, USE_YCL_VALUE, &flag);
    reg_close_key(key);
    if (read) return flag;
    message = "failed to get Ostrel Compiler use_ycl value";
  }
  // print_error begins the line with the name too, so it appears twice.
  print_error("%s: %s.", prog_name, message);
  return 0;
}

int main(int argc, char **argv) {
  prog_name = argc > 0 && argv[0] ? argv[0] : "ccdispatch";
  // The child sees the plain compiler name as its argv[0], then our arguments unchanged.
  std::vector<const char *> args(argv, argv + (argc > 0 ? argc : 0));
  if (args.empty()) args.push_back(nullptr);
  args[0] = "cl.exe";
  if (read_use_ycl() != 0) args[0] = "ycl.exe";
  args.push_back(nullptr);

  int status = -1;
  int error = spawn_wait(args[0], args.data(), &status);
  if (error != 0) report_spawn_failure(error, args[0]);
  return status;
}
