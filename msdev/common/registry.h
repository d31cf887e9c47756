// The product's per-user settings and the registry routines the integration programs
// share. Every routine returns 1 when the registry call succeeded, else 0, and prints
// nothing; callers report (print_error also reports what the store said, see
// diagnostics.h).
#pragma once

#include <cstdint>

// An open registry key. REG_CURRENT_USER is the per-user root; no program of the
// product touches any other root.
typedef struct reg_key_rec *reg_key;
extern const reg_key REG_CURRENT_USER;

constexpr char PRODUCT_KEY[] = "Software\\Ostrel\\Ostrel Compiler 2.4";
constexpr char USE_YCL_VALUE[] = "XYCL_use_ycl";
constexpr int VALUE_BUFFER_SIZE = 1024;
constexpr uint32_t REG_STRING = 1;  // the types the write routines store
constexpr uint32_t REG_NUMBER = 4;

// Every read fills this buffer (at most VALUE_BUFFER_SIZE bytes); a string returned
// by reg_read_string points into it and lasts until the next read or write.
extern char value_buffer[VALUE_BUFFER_SIZE];

// Opens an existing key for reading and writing; never creates one.
int reg_open_key(reg_key root, const char *subkey, reg_key *key);
int reg_close_key(reg_key key);
// *number is 0 first; on success the first four bytes of the data, little-endian.
int reg_read_dword(reg_key key, const char *name, uint32_t *number);
// *text is null first; on success value_buffer, terminated after the data.
int reg_read_string(reg_key key, const char *name, char **text);
// Reads the value as it is stored into value_buffer: *type (REG_SZ 1, REG_EXPAND_SZ 2,
// REG_BINARY 3, REG_DWORD 4, ...) and *size, the number of bytes. Fails like the reads
// above for data larger than the buffer.
int reg_read_raw(reg_key key, const char *name, uint32_t *type, uint32_t *size);
int reg_write_dword(reg_key key, const char *name, uint32_t number);
// Stores the string as REG_SZ with its terminator.
int reg_write_string(reg_key key, const char *name, const char *text);
int reg_delete_value(reg_key key, const char *name);
// Deletes a key with its values; fails when the key has subkeys.
int reg_delete_key(reg_key root, const char *subkey);
// Calls `each` with the name of every value of `key`, or with `subkeys` 1 of every
// subkey, in no set order; `each` must not change the key.
int reg_enum_names(reg_key key, int subkeys, void (*each)(const char *name, void *context),
                   void *context);

// The flag XYCL_use_ycl of the product key, or 0 when the key or value cannot be read.
uint32_t get_use_ycl();
// Stores choice 0 or 1, or for -1 the negation of the current flag. Returns 1 when a
// value was written, 0 otherwise (key absent, unreadable flag for -1, other choices).
int set_use_ycl(int32_t choice);
