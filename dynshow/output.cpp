// Standard output gathered and written in large pieces, the names in it as a terminal
// may show them, and the messages on standard error.
#include "dynshow.h"

#include "platform.h"
#include "terminal_text.h"

#include <cerrno>
#include <cstring>

static const char PROGRAM[] = "dynshow";

void output_open(show_output *o) {
  o->out.file = stdout;
  // Names come from the files: on a terminal their control bytes could act on it.
  o->names_escaped = stream_is_terminal(stdout);
  o->errors_escaped = stream_is_terminal(stderr);
  o->headed = false;
}

std::string &output_piece(show_output *o) {
  o->piece.clear();
  return o->piece;
}

void output_put(show_output *o) { out_write(&o->out, o->piece.data(), o->piece.size()); }

static void append_name(std::string *text, const char *bytes, size_t length, bool escaped) {
  if (escaped)
    append_terminal_text(text, bytes, length);
  else
    text->append(bytes, length);
}

void put_name(const show_output *o, std::string *text, const char *bytes, size_t length) {
  append_name(text, bytes, length, o->names_escaped);
}

void put_name(const show_output *o, std::string *text, const dyn_text &name) {
  append_name(text, name.text, name.length, o->names_escaped);
}

std::string error_line(const char *path, const show_error &error, bool escaped) {
  std::string line;
  append_name(&line, path, std::strlen(path), escaped);
  if (error.has_offset) line += ": offset " + std::to_string(error.offset);
  return line + ": " + error.what;
}

// Passes everything gathered so far on to standard output; a failure is kept in o->out.
static void flush_all(show_output *o) {
  out_flush(&o->out);
  errno = 0;
  if (std::fflush(stdout) != 0 && o->out.error == 0) o->out.error = errno ? errno : EIO;
}

void output_report(show_output *o, const std::string &text) {
  flush_all(o);
  std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
}

void output_report(show_output *o, const char *path, const show_error &error) {
  output_report(o, error_line(path, error, o->errors_escaped));
}

int output_close(show_output *o, int status) {
  flush_all(o);
  if (o->out.error == 0) return status;
  std::fprintf(stderr, "%s: cannot write the output: %s\n", PROGRAM, std::strerror(o->out.error));
  return 1;
}
