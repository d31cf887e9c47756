// The host registry: keys and typed values under the per-user root, with the Win32
// registry's semantics and result codes. registry_win32.cpp calls the real registry;
// registry_store.cpp keeps the same semantics in a .reg text file on other hosts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// An open key, or a root. Handles from host_reg_open/host_reg_create are closed with
// host_reg_close; the root never needs closing.
typedef struct host_key_rec *host_key;

// The per-user root (HKEY_CURRENT_USER).
host_key host_reg_current_user();

// Result codes: the Win32 error numbers.
enum {
  HOST_REG_OK = 0,
  HOST_REG_NOT_FOUND = 2,      // key or value absent
  HOST_REG_ACCESS_DENIED = 5,  // rights refused; also deleting a key with subkeys
  HOST_REG_OUT_OF_MEMORY = 14,
  HOST_REG_INVALID_PARAMETER = 87,
  HOST_REG_BAD_PATHNAME = 161,
  HOST_REG_MORE_DATA = 234,  // the data do not fit in the caller's buffer
  HOST_REG_CORRUPT = 1009,   // the store cannot be parsed (ERROR_BADDB)
  HOST_REG_CANT_READ = 1020,
  HOST_REG_CANT_WRITE = 1021,
  HOST_REG_KEY_DELETED = 1018,  // the key of an open handle was deleted
};

enum {
  HOST_REG_NONE = 0,
  HOST_REG_SZ = 1,
  HOST_REG_EXPAND_SZ = 2,
  HOST_REG_BINARY = 3,
  HOST_REG_DWORD = 4,
  HOST_REG_MULTI_SZ = 7,
};

// Access rights: read, write, and both (0x2001F).
enum : uint32_t {
  HOST_KEY_READ = 0x20019,
  HOST_KEY_WRITE = 0x20006,
};

// Opens the existing key `subkey` below `parent` (null or "" opens `parent` again)
// with `access`; never creates a key. Stores the handle in *key on success.
int host_reg_open(host_key parent, const char *subkey, uint32_t access, host_key *key);

// Opens `subkey`, creating it and its missing ancestors. For test fixtures only: no
// program of the product creates keys.
int host_reg_create(host_key parent, const char *subkey, host_key *key);

int host_reg_close(host_key key);

// Reads value `name` (null or "" is the key's default value). *size is the buffer's
// size on entry and the data's size on return; with a null `data` only the size is
// returned. Data larger than *size give HOST_REG_MORE_DATA with the needed size and
// leave the buffer's contents undefined. `type` may be null.
int host_reg_query(host_key key, const char *name, uint32_t *type, unsigned char *data,
                   uint32_t *size);

// Stores value `name` with `type` and `size` bytes of `data`, replacing any old value.
int host_reg_set(host_key key, const char *name, uint32_t type, const unsigned char *data,
                 uint32_t size);

int host_reg_delete_value(host_key key, const char *name);

// Deletes `subkey` below `parent` with its values; fails with HOST_REG_ACCESS_DENIED
// while it has subkeys.
int host_reg_delete_key(host_key parent, const char *subkey);

// Why the store failed beyond what a result code says: the file, the 1-based line of a
// fault in its text (0 for every other failure) and the reason. The registry calls
// print nothing; their callers take these and report them. Only the Linux store
// records failures: the Windows registry says all it has in its result codes.
struct host_reg_failure {
  std::string file;
  int line;
  std::string reason;
};

// The failures recorded since the last call, oldest first, each different one once
// per process (a store that cannot be parsed fails every call alike).
std::vector<host_reg_failure> host_reg_take_failures();

// Calls `each` with the name of every value of `key`, or with `subkeys` 1 of every
// direct subkey, in no set order; `each` must not change the key. HOST_REG_OK or the
// failure.
int host_reg_enum(host_key key, int subkeys, void (*each)(const char *name, void *context),
                  void *context);
