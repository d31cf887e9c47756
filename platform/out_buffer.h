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

// Bytes gathered before they are passed on to the file.
constexpr size_t OUT_CHUNK = size_t(1) << 16;

// Appends `count` bytes (to the file, once enough have gathered).
void out_write_through(out_buffer *out, const void *bytes, size_t count);
inline void out_write(out_buffer *out, const void *bytes, size_t count) {
  // Most pieces are small and fit with what is pending: kept inline, as writers of many
  // small pieces (argument files, listings) call this for each one.
  if (out->data.size() + count < OUT_CHUNK) {
    out->data.append(static_cast<const char *>(bytes), count);
    out->position += count;
    return;
  }
  out_write_through(out, bytes, count);
}
void out_printf(out_buffer *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Passes pending bytes to the file; returns 0, or -1 once a write has failed.
int out_flush(out_buffer *out);
