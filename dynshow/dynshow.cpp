// The dynshow program: the options choose the job (the walk of each file, the check or
// the overlap) and the output form; the job writes through the output.
#include "dynshow.h"

#include <new>

int dynshow_main(int argc, char **argv) {
  show_output o;
  try {
    show_options options;
    int status = parse_show_options(argc, argv, &options);
    if (status >= 0) return status;
    output_open(&o);
    const show_writer &writer = options.json ? JSON_WRITER : TEXT_WRITER;
    if (options.overlap)
      status = show_overlap(options, writer, &o);
    else if (options.check)
      status = check_files(options, &o);
    else
      status = show_files(options, writer, &o);
    return output_close(&o, status);
  } catch (const std::bad_alloc &) {
    // Each job reports the file it was reading when memory ran out; this is for what
    // runs out in between.
    output_report(&o, "out of memory");
    output_close(&o, 1);
    return 1;
  }
}
