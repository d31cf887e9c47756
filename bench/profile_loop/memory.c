/* The machine's memory: pages of words, mapped on first touch, reached through a small
   translation cache. Most accesses hit the cache; a miss walks the page table. */
#include "vm.h"

#define PAGE_BITS 8
#define PAGES     256
#define CACHE     16
static u32 frames[PAGES][1 << PAGE_BITS];
static u32 page_table[PAGES];
static u32 cache_tag[CACHE], cache_frame[CACHE];
u32 misses, faults;

/* Finds a free frame for a page touched for the first time and fills it. */
static u32 map_page(u32 page) {
  faults++;
  u32 best = 1, h = page * 2654435761u;
  for (u32 i = 1; i < PAGES; i++) {
    u32 f = (h + i * 40503u) % PAGES;
    if (f == 0) continue;
    int used = 0;
    for (u32 j = 0; j < 4; j++) used |= page_table[(f + j * 61u) % PAGES] == f;
    if (!used) {
      best = f;
      break;
    }
  }
  page_table[page % PAGES] = best;
  for (u32 k = 0; k < (1u << PAGE_BITS); k++)
    frames[best][k] = (page << PAGE_BITS | k) ^ 0x5bd1e995u;
  return best;
}

static u32 *address(u32 addr) {
  u32 page = addr >> PAGE_BITS, slot = page % CACHE;
  u32 frame;
  if (cache_tag[slot] == page + 1) {
    frame = cache_frame[slot];
  } else {
    misses++;
    frame = page_table[page % PAGES];
    if (frame == 0) frame = map_page(page);
    cache_tag[slot] = page + 1;
    cache_frame[slot] = frame;
  }
  return &frames[frame][addr & ((1u << PAGE_BITS) - 1)];
}

u32 mem_read(u32 addr) { return *address(addr); }
void mem_write(u32 addr, u32 value) { *address(addr) = value; }
