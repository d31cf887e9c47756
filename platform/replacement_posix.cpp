// Replacing a file whole on POSIX systems: only the file and signal calls live here.
#include "replacement.h"
#include "replacement_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

// The temporary files a signal must remove, as plain buffers a handler may read. The
// programs are single-threaded and replace one file at a time; a few slots spare them
// a limit they would ever meet.
constexpr int PENDING_SLOTS = 4;
static char pending_path[PENDING_SLOTS][PATH_MAX];
static volatile sig_atomic_t pending_used[PENDING_SLOTS];

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static struct sigaction previous_action[NSIG];

static void remove_pending(int signal_number) {
  for (int i = 0; i < PENDING_SLOTS; i++)
    if (pending_used[i]) unlink(pending_path[i]);
  // The earlier disposition then ends the process with the signal's usual status (or
  // runs the handler another module installed before us).
  sigaction(signal_number, &previous_action[signal_number], nullptr);
  raise(signal_number);
}

static void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : CLEANUP_SIGNALS) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) != 0) continue;
    // A signal the caller ignores (nohup) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    previous_action[s] = old;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_pending;
    sigemptyset(&action.sa_mask);
    for (int t : CLEANUP_SIGNALS) sigaddset(&action.sa_mask, t);
    sigaction(s, &action, nullptr);
  }
}

// Blocks the cleanup signals while a slot changes, so that a handler never sees a half
// written path.
static void block_signals(bool block, sigset_t *saved) {
  if (block) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, saved);
  } else {
    sigprocmask(SIG_SETMASK, saved, nullptr);
  }
}

void replacement_host_forget(const std::string &temp) {
  sigset_t saved;
  block_signals(true, &saved);
  for (int i = 0; i < PENDING_SLOTS; i++)
    if (pending_used[i] && temp == pending_path[i]) pending_used[i] = 0;
  block_signals(false, &saved);
}

static std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows `path` through symbolic links to the file they finally name, which need not
// exist. Returns 0 or an error number.
static int final_target(const std::string &path, std::string *target) {
  *target = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(target->c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    char link[PATH_MAX];
    ssize_t n = readlink(target->c_str(), link, sizeof link - 1);
    if (n < 0) return errno;
    link[n] = '\0';
    *target = link[0] == '/' ? std::string(link) : directory_of(*target) + "/" + link;
  }
  return ELOOP;
}

static std::string random_suffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's generator the name is merely unlikely; creating it
    // exclusively still keeps every planted file out.
    static unsigned long counter = 0;
    unsigned long mix = static_cast<unsigned long>(std::time(nullptr)) ^
                        (static_cast<unsigned long>(getpid()) << 16) ^ (++counter * 2654435761u);
    std::memcpy(bytes, &mix, sizeof bytes < sizeof mix ? sizeof bytes : sizeof mix);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

int replacement_open(const char *path, unsigned new_mode, replacement *r) {
  r->file = nullptr;
  r->temp.clear();
  int error = final_target(path, &r->target);
  if (error != 0) return error;
  struct stat st;
  bool exists = stat(r->target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  if (exists && !S_ISREG(st.st_mode)) return EINVAL;
  if (r->target.size() + 22 >= PATH_MAX) return ENAMETOOLONG;

  install_handlers();
  sigset_t saved;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    r->temp = r->target + ".tmp." + random_suffix();
    block_signals(true, &saved);
    fd = open(r->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              exists ? 0600 : static_cast<mode_t>(new_mode));
    error = errno;
    if (fd >= 0) {
      for (int i = 0; i < PENDING_SLOTS; i++)
        if (!pending_used[i]) {
          std::strcpy(pending_path[i], r->temp.c_str());
          pending_used[i] = 1;
          break;
        }
    }
    block_signals(false, &saved);
    if (fd < 0 && error != EEXIST) break;
  }
  if (fd < 0) {
    r->temp.clear();
    return error;
  }
  // The open mode passed through the umask; a replaced file keeps its own mode.
  if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
    error = errno;
    close(fd);
    replacement_discard(r);
    return error;
  }
  r->file = fdopen(fd, "wb");
  if (!r->file) {
    error = errno;
    close(fd);
    replacement_discard(r);
    return error;
  }
  return 0;
}

int replacement_host_sync(FILE *file) {
  while (fsync(fileno(file)) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

int replacement_host_rename(const replacement &r) {
  return rename(r.temp.c_str(), r.target.c_str()) != 0 ? errno : 0;
}

void replacement_host_sync_directory(const std::string &target) {
  // The rename itself is durable only once the directory is synced.
  int dir = open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

void replacement_host_remove(const std::string &temp) { unlink(temp.c_str()); }
