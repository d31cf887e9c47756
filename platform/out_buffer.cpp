// Output gathered in memory and written in large pieces.
#include "out_buffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

int out_flush(out_buffer *out) {
  if (out->file && !out->data.empty() && out->error == 0) {
    errno = 0;
    if (std::fwrite(out->data.data(), 1, out->data.size(), out->file) != out->data.size())
      out->error = errno ? errno : EIO;
  }
  if (out->file) out->data.clear();
  return out->error ? -1 : 0;
}

void out_write_through(out_buffer *out, const void *bytes, size_t count) {
  if (out->file && count >= OUT_CHUNK) {
    // A large piece goes to the file as it is, without a copy in memory.
    out_flush(out);
    errno = 0;
    if (out->error == 0 && std::fwrite(bytes, 1, count, out->file) != count)
      out->error = errno ? errno : EIO;
    out->position += count;
    return;
  }
  out->data.append(static_cast<const char *>(bytes), count);
  out->position += count;
  if (out->file && out->data.size() >= OUT_CHUNK) out_flush(out);
}

void out_printf(out_buffer *out, const char *format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (size_t(n) < sizeof small) {
    out_write(out, small, size_t(n));
    return;
  }
  std::string large(size_t(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(large.data(), large.size(), format, args);
  va_end(args);
  out_write(out, large.data(), size_t(n));
}
