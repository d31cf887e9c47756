// ipodrive: the linker driver's entry point.
#include <cstdlib>

#include "drvutils.h"
#include "linker.h"

int main(int argc, char **argv) {
  // Messages begin with the name as invoked, without its directory.
  prog_name = argc > 0 && argv[0] && argv[0][0] ? basename(argv[0]) : "ipodrive";
  lnk_startup();
  argvect *linker = lnk_command_line(argc, argv);
  int status = lnk_execute(linker);
  argvect_free(linker);
  free(linker);
  drv_exit(status);
}

// The driver's strings live until the process ends, by design: vectors borrow them. A
// leak check at exit (sanitizer builds) lists exactly the kinds that no pointer reaches
// any more by then: the copied object-list names, the argument files' texts and the
// -qipo_c / -qipo_s output names; they are named here and any other block left over is still reported. Without a leak
// checker this function is never called.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() {
  return "leak:drv_strdup\n"
         "leak:lnk_read_file\n"
         "leak:replace_suffix\n";
}

// Keeps the suppressed blocks out of the program's standard error.
extern "C" __attribute__((used)) const char *__lsan_default_options() {
  return "print_suppressions=0";
}
