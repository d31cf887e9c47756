// Output gathered in memory and, when a file is set, passed on to it in large writes:
// one stdio call per 64 KiB instead of one per piece, and the first failed write kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct out_buffer {
  std::string data;
  FILE *file = nullptr;
  uint64_t position = 0;  // bytes written so far, the pending ones included
  int error = 0;          // errno of the first failed write, 0 while all went well
};

void out_write(out_buffer *out, const void *bytes, size_t count);
void out_printf(out_buffer *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Passes pending bytes to the file; returns 0, or -1 once a write has failed.
int out_flush(out_buffer *out);
