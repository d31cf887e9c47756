// The hash of a routine's key, taken over the pieces of "file(name)" without joining them.
#include "profile_format.h"

#include <cstring>

struct key_hasher {
  uint64_t state;
  uint64_t word;  // bytes not yet mixed in, lowest first
  unsigned filled;
  uint64_t length;
};

static uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w * 0x9E3779B97F4A7C15ull;
  h = (h << 31) | (h >> 33);
  return h * 0xC2B2AE3D27D4EB4Full;
}

static void hash_bytes(key_hasher *k, const char *text, size_t n) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  k->length += n;
  while (n > 0 && k->filled != 0) {
    k->word |= uint64_t(*p++) << (8 * k->filled);
    n--;
    if (++k->filled == 8) {
      k->state = mix(k->state, k->word);
      k->word = 0;
      k->filled = 0;
    }
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host: the same value as byte by byte
    k->state = mix(k->state, w);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    k->word |= uint64_t(*p++) << (8 * k->filled);
    k->filled++;
    n--;
  }
}

static uint64_t hash_finish(key_hasher *k) {
  uint64_t h = mix(k->state, k->word ^ (k->length << 56));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

uint64_t routine_key_hash(const char *file, size_t file_length, const char *name,
                          size_t name_length, uint64_t seed) {
  key_hasher k = {seed, 0, 0, 0};
  hash_bytes(&k, file, file_length);
  hash_bytes(&k, "(", 1);
  hash_bytes(&k, name, name_length);
  hash_bytes(&k, ")", 1);
  return hash_finish(&k);
}
