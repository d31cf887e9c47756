// The registry routines of the integration programs, on top of the host registry.
#include "registry.h"

#include <cstring>
#include <new>

#include "host_registry.h"

// A key as the programs see it: the host handle, or for the root a null one that
// stands for the per-user root (resolved at run time, so no start-up order matters).
struct reg_key_rec {
  host_key host;
};

static reg_key_rec current_user_rec = {nullptr};
const reg_key REG_CURRENT_USER = &current_user_rec;

char value_buffer[VALUE_BUFFER_SIZE];

static host_key host_of(reg_key key) {
  return key == REG_CURRENT_USER ? host_reg_current_user() : key->host;
}

int reg_open_key(reg_key root, const char *subkey, reg_key *key) {
  host_key opened = nullptr;
  if (host_reg_open(host_of(root), subkey, HOST_KEY_READ | HOST_KEY_WRITE, &opened) != HOST_REG_OK)
    return 0;
  reg_key_rec *rec = new (std::nothrow) reg_key_rec{opened};
  if (!rec) {
    host_reg_close(opened);
    return 0;
  }
  *key = rec;
  return 1;
}

int reg_close_key(reg_key key) {
  if (!key || key == REG_CURRENT_USER) return 0;
  int result = host_reg_close(key->host);
  delete key;
  return result == HOST_REG_OK;
}

// Queries `name` into value_buffer; returns the data's size, or -1 on failure
// (absent, or more than the buffer holds). *type gets the stored type when not null.
static long read_into_buffer(reg_key key, const char *name, uint32_t *type = nullptr) {
  uint32_t size = VALUE_BUFFER_SIZE;
  if (host_reg_query(host_of(key), name, type, reinterpret_cast<unsigned char *>(value_buffer),
                     &size) != HOST_REG_OK)
    return -1;
  return size <= VALUE_BUFFER_SIZE ? static_cast<long>(size) : -1;
}

int reg_read_dword(reg_key key, const char *name, uint32_t *number) {
  *number = 0;
  long size = read_into_buffer(key, name);
  if (size < 0) return 0;
  // Shorter data leave the high bytes zero rather than whatever an earlier read left.
  uint32_t value = 0;
  for (long i = 0; i < size && i < 4; i++)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(value_buffer[i])) << (8 * i);
  *number = value;
  return 1;
}

int reg_read_string(reg_key key, const char *name, char **text) {
  *text = nullptr;
  long size = read_into_buffer(key, name);
  if (size < 0) return 0;
  if (size < VALUE_BUFFER_SIZE) {
    value_buffer[size] = '\0';
  } else if (value_buffer[VALUE_BUFFER_SIZE - 1] != '\0') {
    // A full buffer without a terminator leaves no room for one: the string would be
    // cut short, so it counts as unreadable like any value too large for the buffer.
    return 0;
  }
  *text = value_buffer;
  return 1;
}

int reg_read_raw(reg_key key, const char *name, uint32_t *type, uint32_t *size) {
  long got = read_into_buffer(key, name, type);
  if (got < 0) return 0;
  *size = static_cast<uint32_t>(got);
  return 1;
}

int reg_write_dword(reg_key key, const char *name, uint32_t number) {
  for (int i = 0; i < 4; i++) value_buffer[i] = static_cast<char>((number >> (8 * i)) & 0xff);
  static_assert(REG_NUMBER == HOST_REG_DWORD && REG_STRING == HOST_REG_SZ);
  return host_reg_set(host_of(key), name, HOST_REG_DWORD,
                      reinterpret_cast<const unsigned char *>(value_buffer), 4) == HOST_REG_OK;
}

int reg_write_string(reg_key key, const char *name, const char *text) {
  return host_reg_set(host_of(key), name, HOST_REG_SZ,
                      reinterpret_cast<const unsigned char *>(text),
                      static_cast<uint32_t>(std::strlen(text) + 1)) == HOST_REG_OK;
}

int reg_delete_value(reg_key key, const char *name) {
  return host_reg_delete_value(host_of(key), name) == HOST_REG_OK;
}

int reg_delete_key(reg_key root, const char *subkey) {
  return host_reg_delete_key(host_of(root), subkey) == HOST_REG_OK;
}

int reg_enum_names(reg_key key, int subkeys, void (*each)(const char *name, void *context),
                   void *context) {
  return host_reg_enum(host_of(key), subkeys, each, context) == HOST_REG_OK;
}

uint32_t get_use_ycl() {
  reg_key key;
  uint32_t flag = 0;
  if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) return 0;
  if (!reg_read_dword(key, USE_YCL_VALUE, &flag)) flag = 0;
  reg_close_key(key);
  return flag;
}

int set_use_ycl(int32_t choice) {
  reg_key key;
  if (!reg_open_key(REG_CURRENT_USER, PRODUCT_KEY, &key)) return 0;
  int written = 0;
  uint32_t current = 0;
  switch (choice) {
    case 0:
    case 1:
      written = reg_write_dword(key, USE_YCL_VALUE, static_cast<uint32_t>(choice));
      break;
    case -1:
      if (reg_read_dword(key, USE_YCL_VALUE, &current))
        written = reg_write_dword(key, USE_YCL_VALUE, current == 0 ? 1 : 0);
      break;
    default:
      break;
  }
  reg_close_key(key);
  return written;
}
