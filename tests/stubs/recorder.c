/* A stand-in for the outside programs the tools start (linker, back ends, assembler,
 * compilers, a successor program). It appends what it was given to the file named by
 * STUB_LOG and exits with the status the test asked for.
 *
 * Log format, one block per run, every byte counted so that any argument survives:
 *   call <argc>
 *   arg <length>            then the argument's bytes and a newline, for each argv[i]
 *   argfile <length>        for each argument "@name" after argv[0]: the file's bytes
 *                           (length -1 when it cannot be read) and a newline
 *   end
 * Exit status: STUB_EXIT_<name> where <name> is the lower-case program name without
 * directory and extension, else STUB_EXIT, else 0. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void write_bytes(FILE *log, const char *tag, const char *data, long length) {
  fprintf(log, "%s %ld\n", tag, length);
  if (length > 0) fwrite(data, 1, (size_t)length, log);
  fputc('\n', log);
}

static char *read_whole_file(const char *path, long *length) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, used = 0;
  char *buf = malloc(cap);
  size_t got;
  while (buf && (got = fread(buf + used, 1, cap - used, f)) > 0) {
    used += got;
    if (used == cap) buf = realloc(buf, cap *= 2);
  }
  fclose(f);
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
  char key[64], var[80];
  program_key(argc > 0 ? argv[0] : "", key, sizeof key);
  snprintf(var, sizeof var, "STUB_EXIT_%s", key);
  const char *status = getenv(var);
  if (!status) status = getenv("STUB_EXIT");
  return status ? atoi(status) : 0;
}
