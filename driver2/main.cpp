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
