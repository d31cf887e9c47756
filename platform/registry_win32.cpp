// The host registry on Windows: the Reg*A functions and nothing else.
#include "host_registry.h"

#include <windows.h>

// Passes registry operations to the ANSI Win32 calls, with host_key as an HKEY cast back and
// forth, so a handle keeps its value. Callers get the Win32 status as an int, and opening or
// creating a key writes the output handle only on success. A handle obtained that way stays open
// until host_reg_close. Failures are reported through these return values alone, so the failure
// list is always empty.
static HKEY to_hkey(host_key key) { return reinterpret_cast<HKEY>(key); }
static host_key to_host(HKEY key) { return reinterpret_cast<host_key>(key); }

host_key host_reg_current_user() { return to_host(HKEY_CURRENT_USER); }

int host_reg_open(host_key parent, const char *subkey, uint32_t access, host_key *key) {
  HKEY opened = nullptr;
  LONG result = RegOpenKeyExA(to_hkey(parent), subkey, 0, access, &opened);
  if (result == ERROR_SUCCESS) *key = to_host(opened);
  return static_cast<int>(result);
}

int host_reg_create(host_key parent, const char *subkey, host_key *key) {
  HKEY created = nullptr;
  LONG result = RegCreateKeyExA(to_hkey(parent), subkey, 0, nullptr, 0, KEY_READ | KEY_WRITE,
                                nullptr, &created, nullptr);
  if (result == ERROR_SUCCESS) *key = to_host(created);
  return static_cast<int>(result);
}

int host_reg_close(host_key key) { return static_cast<int>(RegCloseKey(to_hkey(key))); }

int host_reg_query(host_key key, const char *name, uint32_t *type, unsigned char *data,
                   uint32_t *size) {
  DWORD got_type = 0;
  // Goes in as the capacity of data and comes back as the value's byte count. On ERROR_MORE_DATA
  // it is the size needed, which is why it is copied out whatever the result.
  DWORD got_size = *size;
  LONG result = RegQueryValueExA(to_hkey(key), name, nullptr, &got_type, data, &got_size);
  *size = got_size;
  if (type) *type = got_type;
  return static_cast<int>(result);
}

int host_reg_set(host_key key, const char *name, uint32_t type, const unsigned char *data,
                 uint32_t size) {
  return static_cast<int>(RegSetValueExA(to_hkey(key), name, 0, type, data, size));
}

int host_reg_delete_value(host_key key, const char *name) {
  return static_cast<int>(RegDeleteValueA(to_hkey(key), name));
}

int host_reg_delete_key(host_key parent, const char *subkey) {
  return static_cast<int>(RegDeleteKeyA(to_hkey(parent), subkey));
}

std::vector<host_reg_failure> host_reg_take_failures() { return {}; }

// The callback gets a pointer into one static buffer that the next entry overwrites, so it must
// copy any name it keeps. Deleting entries from within it would shift the indexes and skip some.
int host_reg_enum(host_key key, int subkeys, void (*each)(const char *name, void *context),
                  void *context) {
  // The longest value name the registry allows, with its terminator.
  static char name[16384];
  for (DWORD index = 0;; index++) {
    // Reset on each pass, because the call replaces it with the name's length: after "abc" it
    // would offer room for only 3 characters.
    DWORD size = sizeof name;
    LONG result =
        subkeys
            ? RegEnumKeyExA(to_hkey(key), index, name, &size, nullptr, nullptr, nullptr, nullptr)
            : RegEnumValueA(to_hkey(key), index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) return HOST_REG_OK;
    if (result != ERROR_SUCCESS) return static_cast<int>(result);
    each(name, context);
  }
}
