// A stand-in for the outside programs the tools start (linker, back ends, assembler,
// compilers, a successor program). It appends what it was given to the file named by
// STUB_LOG, writes the files a back end or an assembler would write, and exits with the
// status the test asked for.
//
// Log format, one block per run, every byte counted so that any argument survives:
//   call <argc>
//   arg <length>            then the argument's bytes and a newline, for each argv[i]
//   argfile <length>        for each argument "@name" after argv[0]: the file's bytes
//                           (length -1 when it cannot be read) and a newline
//   linkargs <length>       for each -mIPOPT_linker_args=F among the arguments (those of
//                           the "@name" files included): F's bytes, as for argfile
//   end
// Exit status: STUB_EXIT_<name> where <name> is the lower-case program name without
// directory and extension, else STUB_EXIT, else 0.
//
// Outputs, looked for in argv and in the arguments of every "@name" file (split by
// split_windows_args, as the Microsoft run time splits a command line, so quoted lines
// decode as the linker reads them):
//   -mGLOB_obj_output_file=X   writes a small object file X
//   -mGLOB_as_output_file=Y    writes a small assembly file Y
//   -mIPOPT_object_files=Z     writes the object list Z: the text of STUB_OBJLIST, else
//                              the optimized object's name (-mIPOPT_obj_output_file_name=,
//                              else X) and a newline; nothing when STUB_NO_OBJLIST is set.
//                              STUB_MORE_OBJECTS: words listed after that name, each with
//                              "%d" replaced by the optimized object's directory and "%s"
//                              by its name without suffix; each is written unless it exists
//   "/Ml" "/t" src "," obj ... as an assembler: writes obj
// STUB_QUIET set: no outputs and no reading of argument files beyond the log (a linker
// that exits at once, for timing the programs that start it).
// STUB_WAIT_<name>=FILE: after the log and the outputs, waits (at most a minute) until
// FILE exists, so that a test can act while the program that started the stub waits.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "winargs.h"

static void write_bytes(FILE *log, const char *tag, const char *data, long length) {
  fprintf(log, "%s %ld\n", tag, length);
  if (length > 0) fwrite(data, 1, (size_t)length, log);
  fputc('\n', log);
}

static char *read_whole_file(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) return nullptr;
  size_t cap = 4096, used = 0;
  char *buf = static_cast<char *>(malloc(cap + 1));
  size_t got;
  while (buf && (got = fread(buf + used, 1, cap - used, f)) > 0) {
    used += got;
    if (used == cap) buf = static_cast<char *>(realloc(buf, (cap *= 2) + 1));
  }
  fclose(f);
  if (buf) buf[used] = '\0';
  *length = (long)used;
  return buf;
}

static void program_key(const char *argv0, char *key, size_t size) {
  const char *base = argv0;
  for (const char *p = argv0; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  size_t n = 0;
  while (base[n] && base[n] != '.' && n + 1 < size) {
    key[n] = (char)tolower((unsigned char)base[n]);
    n++;
  }
  key[n] = '\0';
}

// The output names found so far; each points into argv or a decoded argument file.
struct outputs {
  const char *obj, *as, *list, *obj_name;
};

static const char *after(const char *arg, const char *key) {
  size_t n = strlen(key);
  return strncmp(arg, key, n) == 0 ? arg + n : nullptr;
}

static void note_output(struct outputs *out, const char *arg) {
  const char *v;
  if ((v = after(arg, "-mGLOB_obj_output_file=")))
    out->obj = v;
  else if ((v = after(arg, "-mGLOB_as_output_file=")))
    out->as = v;
  else if ((v = after(arg, "-mIPOPT_object_files=")))
    out->list = v;
  else if ((v = after(arg, "-mIPOPT_obj_output_file_name=")))
    out->obj_name = v;
}

// The arguments of an argument file as the linker reads them: split by the run time's
// rules, the file read in text mode (a line ends in "\n", whatever the writer's form).
static std::vector<std::string> file_arguments(const char *text, long length) {
  std::string lines;
  for (long i = 0; i < length; i++)
    if (!(text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')) lines += text[i];
  return split_windows_args(lines.c_str());
}

// Every value of the option key among argv[1..] and the arguments of "@name" files.
static std::vector<std::string> option_values(int argc, char **argv, const char *key) {
  std::vector<std::string> values;
  size_t n = strlen(key);
  auto look = [&](const std::string &arg) {
    if (arg.compare(0, n, key) == 0) values.push_back(arg.substr(n));
  };
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '@') {
      look(argv[i]);
      continue;
    }
    long length;
    char *text = read_whole_file(argv[i] + 1, &length);
    if (!text) continue;
    for (const std::string &arg : file_arguments(text, length)) look(arg);
    free(text);
  }
  return values;
}

static void log_call(FILE *log, int argc, char **argv) {
  fprintf(log, "call %d\n", argc);
  for (int i = 0; i < argc; i++) write_bytes(log, "arg", argv[i], (long)strlen(argv[i]));
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '@') continue;
    long length = -1;
    char *data = read_whole_file(argv[i] + 1, &length);
    write_bytes(log, "argfile", data, data ? length : -1);
    free(data);
  }
  for (const std::string &file : option_values(argc, argv, "-mIPOPT_linker_args=")) {
    long length = -1;
    char *data = read_whole_file(file.c_str(), &length);
    write_bytes(log, "linkargs", data, data ? length : -1);
    free(data);
  }
  fputs("end\n", log);
}

static void write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

// The words of STUB_MORE_OBJECTS with "%d" and "%s" filled in from the optimized object.
static std::vector<std::string> more_objects(const std::string &obj) {
  std::vector<std::string> names;
  const char *more = getenv("STUB_MORE_OBJECTS");
  if (!more) return names;
  size_t slash = obj.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "." : obj.substr(0, slash);
  size_t dot = obj.find_last_of('.');
  std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                         ? obj
                         : obj.substr(0, dot);
  std::string word;
  for (const char *p = more;; p++) {
    if (*p && *p != ' ') {
      if (*p == '%' && (p[1] == 'd' || p[1] == 's')) {
        word += *++p == 'd' ? dir : stem;
      } else {
        word += *p;
      }
      continue;
    }
    if (!word.empty()) names.push_back(word);
    word.clear();
    if (!*p) return names;
  }
}

static void write_outputs(int argc, char **argv) {
  struct outputs out = {nullptr, nullptr, nullptr, nullptr};
  std::list<std::vector<std::string>> files;  // out points into them
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '@') {
      long length;
      char *text = read_whole_file(argv[i] + 1, &length);
      if (!text) continue;
      files.push_back(file_arguments(text, length));
      free(text);
      for (const std::string &arg : files.back()) note_output(&out, arg.c_str());
    } else {
      note_output(&out, argv[i]);
    }
  }
  if (out.obj) write_text(out.obj, "stub object\n");
  if (out.as) write_text(out.as, "stub assembly\n");
  if (out.list && !getenv("STUB_NO_OBJLIST")) {
    const char *list = getenv("STUB_OBJLIST");
    if (list) {
      write_text(out.list, list);
    } else {
      const char *name = out.obj_name ? out.obj_name : out.obj ? out.obj : "";
      std::string listed = std::string(name) + "\n";
      for (const std::string &more : more_objects(name)) {
        FILE *exists = fopen(more.c_str(), "rb");
        if (exists)
          fclose(exists);
        else
          write_text(more.c_str(), "stub extra object\n");
        listed += more + "\n";
      }
      write_text(out.list, listed.c_str());
    }
  }
  if (argc >= 6 && strcmp(argv[1], "/Ml") == 0 && strcmp(argv[2], "/t") == 0 &&
      strcmp(argv[4], ",") == 0)
    write_text(argv[5], "stub assembled object\n");
}

int main(int argc, char **argv) {
  const char *log_path = getenv("STUB_LOG");
  if (log_path && *log_path) {
    FILE *log = fopen(log_path, "ab");
    if (log) {
      log_call(log, argc, argv);
      fclose(log);
    }
  }
  if (!getenv("STUB_QUIET")) write_outputs(argc, argv);
  char key[64], var[80];
  program_key(argc > 0 ? argv[0] : "", key, sizeof key);
  snprintf(var, sizeof var, "STUB_WAIT_%s", key);
  const char *go = getenv(var);
  for (int i = 0; go && i < 1200; i++) {
    FILE *f = fopen(go, "rb");
    if (f) {
      fclose(f);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  snprintf(var, sizeof var, "STUB_EXIT_%s", key);
  const char *status = getenv(var);
  if (!status) status = getenv("STUB_EXIT");
  return status ? atoi(status) : 0;
}
