// A client of the registry store for the reliability suites: runs the chooser's store
// step, or many changes and reads of the store, and says on its status what it saw.
//   store_client choose N                 chooser_finish(OK, N); status 1 when it failed
//   store_client set KEY PREFIX COUNT     sets PREFIX0 .. PREFIX<COUNT-1> (dword i) in KEY
//   store_client check                    status 0 when the store file parses (or is absent)
//   store_client read KEY STOP_FILE       reads KEY and the raw store file until STOP_FILE
//                                         exists; status 1 on any read that did not parse
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chooser_logic.h"
#include "diagnostics.h"
#include "host_registry.h"
#include "regfile.h"

static int set_many(const char *key_path, const char *prefix, int count) {
  host_key key;
  int result =
      host_reg_open(host_reg_current_user(), key_path, HOST_KEY_READ | HOST_KEY_WRITE, &key);
  if (result != HOST_REG_OK) {
    std::fprintf(stderr, "store_client: open %s: %d\n", key_path, result);
    return 1;
  }
  for (int i = 0; i < count; i++) {
    std::string name = prefix + std::to_string(i);
    uint32_t value = static_cast<uint32_t>(i);
    result = host_reg_set(key, name.c_str(), HOST_REG_DWORD,
                          reinterpret_cast<unsigned char *>(&value), 4);
    if (result != HOST_REG_OK) {
      report_registry_failures();
      std::fprintf(stderr, "store_client: set %s: %d\n", name.c_str(), result);
      host_reg_close(key);
      return 1;
    }
  }
  host_reg_close(key);
  return 0;
}

// The store as it lies on disk, read without the lock: what a reader of another
// program, or a copy taken meanwhile, would see.
static bool raw_store_parses(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return true;  // not written yet
  std::string bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  regfile file;
  int line = 0;
  std::string reason;
  if (regfile_parse(bytes.data(), bytes.size(), &file, &line, &reason) == 0) return true;
  std::fprintf(stderr, "store_client: torn store (%zu bytes), line %d: %s\n", bytes.size(), line,
               reason.c_str());
  return false;
}

static int read_until(const char *key_path, const char *stop_file) {
  const char *store = std::getenv("OSTREL_REGISTRY");
  long reads = 0;
  bool stopping = false;
  // One more round after the stop file appears, so the final state is read too.
  while (!stopping) {
    stopping = access(stop_file, F_OK) == 0;
    host_key key;
    int result = host_reg_open(host_reg_current_user(), key_path, HOST_KEY_READ, &key);
    if (result == HOST_REG_OK) {
      uint32_t size = 0;
      result = host_reg_query(key, "absent", nullptr, nullptr, &size);
      host_reg_close(key);
      if (result == HOST_REG_NOT_FOUND) result = HOST_REG_OK;
    }
    if (result != HOST_REG_OK) {
      std::fprintf(stderr, "store_client: read %s: %d\n", key_path, result);
      return 1;
    }
    if (store && !raw_store_parses(store)) return 1;
    reads++;
    // Readers that never pause would hold the shared lock nearly all the time and
    // starve the writers they are meant to watch.
    usleep(2000);
  }
  std::printf("%ld reads\n", reads);
  return 0;
}

int main(int argc, char **argv) {
  prog_name = "store_client";
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "choose" && argc == 3) return chooser_finish(CHOOSER_ENDED_OK, std::atoi(argv[2]));
  if (command == "set" && argc == 5) return set_many(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "check" && argc == 2) {
    const char *store = std::getenv("OSTREL_REGISTRY");
    return store && raw_store_parses(store) ? 0 : 1;
  }
  if (command == "read" && argc == 4) return read_until(argv[2], argv[3]);
  std::fprintf(
      stderr, "usage: store_client choose N | check | set KEY PREFIX COUNT | read KEY STOP_FILE\n");
  return 2;
}
