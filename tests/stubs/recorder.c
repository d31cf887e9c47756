/* A stand-in for the outside programs the tools start (linker, back ends, assembler,
 * compilers, a successor program). It appends what it was given to the file named by
 * STUB_LOG, writes the files a back end or an assembler would write, and exits with the
 * status the test asked for.
 *
 * Log format, one block per run, every byte counted so that any argument survives:
 *   call <argc>
 *   arg <length>            then the argument's bytes and a newline, for each argv[i]
 *   argfile <length>        for each argument "@name" after argv[0]: the file's bytes
 *                           (length -1 when it cannot be read) and a newline
 *   end
 * Exit status: STUB_EXIT_<name> where <name> is the lower-case program name without
 * directory and extension, else STUB_EXIT, else 0.
 *
 * Outputs, looked for in argv and in the arguments of every "@name" file (split as the
 * Microsoft run time splits a command line, so quoted lines decode as the linker reads
 * them):
 *   -mGLOB_obj_output_file=X   writes a small object file X
 *   -mGLOB_as_output_file=Y    writes a small assembly file Y
 *   -mIPOPT_object_files=Z     writes the object list Z: the text of STUB_OBJLIST, else
 *                              the optimized object's name (-mIPOPT_obj_output_file_name=,
 *                              else X) and a newline; nothing when STUB_NO_OBJLIST is set
 *   "/Ml" "/t" src "," obj ... as an assembler: writes obj
 * STUB_QUIET set: no outputs and no reading of argument files beyond the log (a linker
 * that exits at once, for timing the programs that start it).
 * STUB_WAIT_<name>=FILE: after the log and the outputs, waits (at most a minute) until
 * FILE exists, so that a test can act while the program that started the stub waits. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#define pause_briefly() Sleep(50)
#else
#include <time.h>
static void pause_briefly(void) {
  struct timespec t = {0, 50 * 1000 * 1000};
  nanosleep(&t, NULL);
}
#endif

static void write_bytes(FILE *log, const char *tag, const char *data, long length) {
  fprintf(log, "%s %ld\n", tag, length);
  if (length > 0) fwrite(data, 1, (size_t)length, log);
  fputc('\n', log);
}

static char *read_whole_file(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, used = 0;
  char *buf = malloc(cap + 1);
  size_t got;
  while (buf && (got = fread(buf + used, 1, cap - used, f)) > 0) {
    used += got;
    if (used == cap) buf = realloc(buf, (cap *= 2) + 1);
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

/* The output names found so far; each points into argv or a decoded argument file. */
struct outputs {
  const char *obj, *as, *list, *obj_name;
};

static const char *after(const char *arg, const char *key) {
  size_t n = strlen(key);
  return strncmp(arg, key, n) == 0 ? arg + n : NULL;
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

/* Splits `text` in place into arguments by the Microsoft run time's rules: white space
 * separates outside quotes, quotes group, 2n backslashes before a quote give n and a
 * grouping quote, 2n+1 give n and a literal quote, other backslashes are literal. */
static void note_file_outputs(struct outputs *out, char *text) {
  char *r = text;
  for (;;) {
    while (*r == ' ' || *r == '\t' || *r == '\r' || *r == '\n') r++;
    if (!*r) return;
    char *w = r, *start = r;
    int quoted = 0;
    while (*r && (quoted || (*r != ' ' && *r != '\t' && *r != '\r' && *r != '\n'))) {
      if (*r == '\\') {
        size_t n = 0;
        while (r[n] == '\\') n++;
        if (r[n] == '"') {
          for (size_t i = 0; i < n / 2; i++) *w++ = '\\';
          if (n % 2)
            *w++ = '"';
          else
            quoted = !quoted;
          r += n + 1;
        } else {
          for (size_t i = 0; i < n; i++) *w++ = '\\';
          r += n;
        }
      } else if (*r == '"') {
        quoted = !quoted;
        r++;
      } else {
        *w++ = *r++;
      }
    }
    int more = *r != '\0';
    *w = '\0';
    note_output(out, start);
    if (!more) return;
    r++;
  }
}

static void write_text(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fputs(text, f);
  fclose(f);
}

static void write_outputs(int argc, char **argv) {
  struct outputs out = {NULL, NULL, NULL, NULL};
  char **texts = calloc((size_t)argc, sizeof *texts); /* out points into them */
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '@') {
      long length;
      char *text = read_whole_file(argv[i] + 1, &length);
      if (text) note_file_outputs(&out, text);
      if (texts) texts[i] = text;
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
      FILE *f = fopen(out.list, "wb");
      if (f) {
        fprintf(f, "%s\n", name);
        fclose(f);
      }
    }
  }
  if (argc >= 6 && strcmp(argv[1], "/Ml") == 0 && strcmp(argv[2], "/t") == 0 &&
      strcmp(argv[4], ",") == 0)
    write_text(argv[5], "stub assembled object\n");
  for (int i = 0; texts && i < argc; i++) free(texts[i]);
  free(texts);
}

int main(int argc, char **argv) {
  const char *log_path = getenv("STUB_LOG");
  if (log_path && *log_path) {
    FILE *log = fopen(log_path, "ab");
    if (log) {
      fprintf(log, "call %d\n", argc);
      for (int i = 0; i < argc; i++) write_bytes(log, "arg", argv[i], (long)strlen(argv[i]));
      for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '@') continue;
        long length = -1;
        char *data = read_whole_file(argv[i] + 1, &length);
        write_bytes(log, "argfile", data, data ? length : -1);
        free(data);
      }
      fputs("end\n", log);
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
    pause_briefly();
  }
  snprintf(var, sizeof var, "STUB_EXIT_%s", key);
  const char *status = getenv(var);
  if (!status) status = getenv("STUB_EXIT");
  return status ? atoi(status) : 0;
}
