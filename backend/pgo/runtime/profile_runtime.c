/* The run time of programs that ccback instruments (-mIPOPT_prof_gen). When the program
   ends it writes the counts of every instrumented routine to a new .dyn file in the
   profile directory. Compiled for 32-bit Windows into bitcode that ccback links into the
   program: it needs nothing beyond kernel32 and no C run time, so it calls no library
   function, keeps its stack frames small and takes its buffer from VirtualAlloc.

   The program ends in one of three ways, and each one writes the profile once:
   - its entry returns: the first call of an instrumented routine that the loader made as
     the entry points that call's return address at entry_return_thunk;
   - it calls ExitProcess: ccback sends those calls to __oprof_ExitProcess;
   - exit() of a C run time in msvcrt.dll: that first call registers with its atexit. */

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef void *HANDLE;
typedef int BOOL;
typedef unsigned long DWORD;

#define IMPORT __declspec(dllimport)
#define WINAPI __stdcall
IMPORT HANDLE WINAPI CreateFileA(const char *, DWORD, DWORD, void *, DWORD, DWORD, HANDLE);
IMPORT BOOL WINAPI WriteFile(HANDLE, const void *, DWORD, DWORD *, void *);
IMPORT BOOL WINAPI CloseHandle(HANDLE);
IMPORT BOOL WINAPI DeleteFileA(const char *);
IMPORT DWORD WINAPI GetEnvironmentVariableA(const char *, char *, DWORD);
IMPORT DWORD WINAPI GetLastError(void);
IMPORT DWORD WINAPI GetCurrentProcessId(void);
IMPORT DWORD WINAPI GetModuleFileNameA(HANDLE, char *, DWORD);
IMPORT HANDLE WINAPI GetStdHandle(DWORD);
IMPORT HANDLE WINAPI GetModuleHandleA(const char *);
IMPORT void *WINAPI GetProcAddress(HANDLE, const char *);
IMPORT void *WINAPI VirtualAlloc(void *, unsigned long, DWORD, DWORD);
IMPORT BOOL WINAPI VirtualFree(void *, unsigned long, DWORD);
IMPORT __attribute__((noreturn)) void WINAPI ExitProcess(unsigned);

#define GENERIC_WRITE         0x40000000u
#define CREATE_NEW            1
#define FILE_ATTRIBUTE_NORMAL 0x80
#define ERROR_FILE_EXISTS     80
#define STD_ERROR_HANDLE      ((DWORD)-12)
#define INVALID_HANDLE        ((HANDLE)-1)
#define MEM_COMMIT_RESERVE    0x3000
#define MEM_RELEASE           0x8000
#define PAGE_READWRITE        4
#define IMAGE_FILE_DLL        0x2000

/* Names of existing runs are tried with the next number up to this many times. */
#define NAME_TRIES 10000

/* Layout of a routine record, as the .dyn reader takes it. */
#define DYN_MAGIC     56321u
#define RECORD_HEADER 32u
#define SIG_DEBUG     0x10u

/* What ccback emits for every instrumented routine; a pointer to it goes into section
   .oprof$m, which the linker places between the two markers below. */
struct oprof_routine {
  const char *file; /* the source file, with its NUL */
  const char *name; /* a '_', then the routine's name, with its NUL */
  u32 file_size;    /* bytes of file and name with their NULs */
  u32 name_size;
  u32 signature;
  u32 blocks;
  u32 others;
  u64 *counters;    /* blocks + others counts, then the writer's mark */
  const u32 *lines; /* 2 * blocks words (line, column) with SIG_DEBUG, else null */
};

__attribute__((used, section(".oprof$a"))) static const struct oprof_routine *const first_mark = 0;
__attribute__((used, section(".oprof$z"))) static const struct oprof_routine *const last_mark = 0;

extern const u8 __ImageBase[];

/* Set once the program runs: instrumented routines call __oprof_start while it is 0. */
u32 __oprof_started;
static u32 written;
static u32 atexit_registered;
static const void *entry_return;

static u32 text_length(const char *s) {
  u32 n = 0;
  while (s[n]) n++;
  return n;
}

static u8 *put_bytes(u8 *at, const void *bytes, u32 n) {
  const u8 *from = (const u8 *)bytes;
  for (u32 i = 0; i < n; i++) at[i] = from[i];
  return at + n;
}

static u8 *put_word(u8 *at, u32 w) {
  at[0] = (u8)w;
  at[1] = (u8)(w >> 8);
  at[2] = (u8)(w >> 16);
  at[3] = (u8)(w >> 24);
  return at + 4;
}

static char *put_text(char *at, const char *s) {
  return (char *)put_bytes((u8 *)at, s, text_length(s));
}

static char *put_decimal(char *at, u32 v) {
  char digits[10];
  u32 n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *at++ = digits[--n];
  return at;
}

static char *put_hex(char *at, u32 v) {
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(v >> shift) & 15];
  return at;
}

static u32 saturated(u64 count) { return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)count; }

static u32 record_size(const struct oprof_routine *r) {
  u32 size = RECORD_HEADER + 4 * r->blocks + 4 * r->others + 8 + r->file_size + r->name_size;
  if (r->signature & SIG_DEBUG) size += 8 * r->blocks;
  return (size + 3) & ~3u;
}

/* The routines in the order the linker placed them, each once: a routine that several
   objects define (an inline function) has one descriptor but may have several pointers. */
#define MARK_COUNTED 1
#define MARK_WRITTEN 2
static u64 *mark_of(const struct oprof_routine *r) { return r->counters + r->blocks + r->others; }

static u8 *put_record(u8 *at, u32 offset, u32 next, const struct oprof_routine *r) {
  u32 file_at = offset + RECORD_HEADER + 4 * r->blocks + 4 * r->others + 8;
  if (r->signature & SIG_DEBUG) file_at += 8 * r->blocks;
  u8 *p = put_word(at, r->signature);
  p = put_word(p, next);
  p = put_word(p, 0);
  p = put_word(p, 0);
  p = put_word(p, 1); /* one entry, at block 0 */
  p = put_word(p, r->blocks);
  p = put_word(p, r->others);
  p = put_word(p, file_at);
  for (u32 i = 0; i < r->blocks + r->others; i++) p = put_word(p, saturated(r->counters[i]));
  p = put_word(p, file_at + r->file_size);
  p = put_word(p, 0);
  if (r->signature & SIG_DEBUG)
    for (u32 i = 0; i < 2 * r->blocks; i++) p = put_word(p, r->lines[i]);
  p = put_bytes(p, r->file, r->file_size);
  p = put_bytes(p, r->name, r->name_size);
  while ((u32)(p - at) & 3) *p++ = 0;
  return p;
}

/* The program's file name without its directory and its suffix, into `at`. */
static char *put_program_base(char *at, char *scratch, u32 room) {
  u32 n = GetModuleFileNameA((HANDLE)__ImageBase, scratch, room);
  if (n == 0 || n >= room) return put_text(at, "program");
  u32 start = n, end = n;
  while (start > 0 && scratch[start - 1] != '\\' && scratch[start - 1] != '/') start--;
  for (u32 i = start; i < n; i++)
    if (scratch[i] == '.') end = i;
  if (end == start) end = n;
  return (char *)put_bytes((u8 *)at, scratch + start, end - start);
}

static void report(const char *program, const char *what, const char *path, DWORD error) {
  char line[512];
  char *p = line, *limit = line + sizeof line - 40;
  for (const char *s = program; *s && p < limit; s++) *p++ = *s;
  p = put_text(p, ": ");
  for (const char *s = what; *s && p < limit; s++) *p++ = *s;
  p = put_text(p, " '");
  for (const char *s = path; *s && p < limit; s++) *p++ = *s;
  p = put_text(p, "' (Windows error ");
  p = put_decimal(p, error);
  p = put_text(p, "); its profile is lost\r\n");
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD done;
  if (err && err != INVALID_HANDLE) WriteFile(err, line, (DWORD)(p - line), &done, 0);
}

/* An environment variable into fresh memory from `*free`; null when it is unset or empty. */
static char *environment(const char *name, u8 **free, u32 room) {
  DWORD n = GetEnvironmentVariableA(name, (char *)*free, room);
  if (n == 0 || n >= room) return 0;
  char *value = (char *)*free;
  *free += n + 1;
  return value;
}

#define VARIABLE_ROOM 32768u

static void write_profile(void) {
  const struct oprof_routine *const *begin = &first_mark + 1;
  const struct oprof_routine *const *end = &last_mark;
  /* The markers are two objects to the compiler; what lies between them is the linker's. */
  __asm__("" : "+r"(begin));
  __asm__("" : "+r"(end));

  u32 records = 0;
  u32 size = 0;
  for (const struct oprof_routine *const *p = begin; p < end; p++) {
    if (!*p || *mark_of(*p)) continue;
    *mark_of(*p) = MARK_COUNTED;
    size += record_size(*p);
    records++;
  }
  /* The two variables, the program's name, the path of the file, then the file. */
  u32 strings = 2 * VARIABLE_ROOM + VARIABLE_ROOM + (2 * VARIABLE_ROOM + 64);
  u8 *memory =
      (u8 *)VirtualAlloc(0, strings + 8 + VARIABLE_ROOM + size, MEM_COMMIT_RESERVE, PAGE_READWRITE);
  if (!memory) return;
  u8 *free = memory;
  const char *dir = environment("PROF_DIR", &free, VARIABLE_ROOM);
  const char *database = environment("PROF_DPI", &free, VARIABLE_ROOM);
  if (!database) database = "pgopti.dpi";
  char *program = (char *)memory + 2 * VARIABLE_ROOM;
  char *path = program + VARIABLE_ROOM;
  char *program_end = put_program_base(program, path, VARIABLE_ROOM - 1);
  *program_end = 0;

  u32 name_size = text_length(database) + 1;
  u8 *file = memory + strings;
  u8 *p = put_word(file, DYN_MAGIC);
  p = put_word(p, name_size);
  p = put_bytes(p, database, name_size);
  u32 offset = (u32)(p - file);
  u32 left = records;
  for (const struct oprof_routine *const *q = begin; q < end; q++) {
    if (!*q || *mark_of(*q) != MARK_COUNTED) continue;
    *mark_of(*q) = MARK_WRITTEN;
    u32 next = --left ? offset + record_size(*q) : 0;
    p = put_record(p, offset, next, *q);
    offset = (u32)(p - file);
  }
  u32 length = offset;

  /* A new file of its own: concurrent runs never share one, and no earlier run's file
     is ever overwritten. */
  char *name = path;
  if (dir) {
    name = put_text(path, dir);
    if (name[-1] != '\\' && name[-1] != '/') *name++ = '\\';
  }
  name = (char *)put_bytes((u8 *)name, program, (u32)(program_end - program));
  *name++ = '_';
  name = put_hex(name, GetCurrentProcessId());
  *name++ = '_';
  HANDLE out = INVALID_HANDLE;
  DWORD error = 0;
  for (u32 n = 0; n < NAME_TRIES && out == INVALID_HANDLE; n++) {
    char *tail = put_decimal(name, n);
    put_bytes((u8 *)tail, ".dyn", 5);
    out = CreateFileA(path, GENERIC_WRITE, 0, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
    if (out == INVALID_HANDLE && (error = GetLastError()) != ERROR_FILE_EXISTS) break;
  }
  if (out == INVALID_HANDLE) {
    report(program, "cannot create", path, error);
  } else {
    DWORD done = 0;
    BOOL ok = WriteFile(out, file, length, &done, 0) && done == length;
    if (!ok) error = GetLastError();
    if (!CloseHandle(out) && ok) {
      ok = 0;
      error = GetLastError();
    }
    if (!ok) {
      /* A file cut short would stop the merge of all the others. */
      DeleteFileA(path);
      report(program, "cannot write", path, error);
    }
  }
  VirtualFree(memory, 0, MEM_RELEASE);
}

static void write_once(void) {
  if (written) return;
  written = 1;
  write_profile();
}

static void __cdecl write_at_exit(void) { write_once(); }

/* Where the loader's call of the entry returns to instead: writes the profile, then goes
   on to the loader with the entry's result. */
__attribute__((naked, used)) static void entry_return_thunk(void) {
  __asm__ volatile(
      "pushl %%eax\n\t"
      "pushl %%edx\n\t"
      "calll %P0\n\t"
      "popl %%edx\n\t"
      "popl %%eax\n\t"
      "jmpl *%1\n\t"
      :
      : "i"(write_once), "m"(entry_return));
}

/* Called by an instrumented routine that the linker can see, on its first call while the
   program has not started, with the routine and the place of its return address. */
__attribute__((noinline, cold)) void __oprof_start(const void *routine, const void **return_slot) {
  const u8 *base = __ImageBase;
  const u8 *nt = base + *(const u32 *)(base + 0x3c);
  u16 characteristics = *(const u16 *)(nt + 0x16);
  u32 entry = *(const u32 *)(nt + 0x28);
  u32 image_size = *(const u32 *)(nt + 0x50);
  if ((u32)((const u8 *)*return_slot - base) >= image_size) {
    /* Called from outside the program: only the loader's call of the entry starts it. */
    if (routine != base + entry || (characteristics & IMAGE_FILE_DLL) || entry_return) return;
    entry_return = *return_slot;
    *return_slot = (const void *)entry_return_thunk;
  }
  __oprof_started = 1;
  if (atexit_registered) return;
  atexit_registered = 1;
  HANDLE crt = GetModuleHandleA("msvcrt.dll");
  int(__cdecl * at_exit)(void(__cdecl *)(void)) =
      crt ? (int(__cdecl *)(void(__cdecl *)(void)))GetProcAddress(crt, "atexit") : 0;
  if (at_exit) at_exit(write_at_exit);
}

/* Stands in for ExitProcess in instrumented code. */
__attribute__((noinline, noreturn)) void WINAPI __oprof_ExitProcess(unsigned code) {
  write_once();
  ExitProcess(code);
}
