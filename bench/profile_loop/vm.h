/* A small virtual machine: byte code over a paged memory. */
typedef unsigned int u32;

u32 mem_read(u32 addr);
void mem_write(u32 addr, u32 value);
extern u32 misses, faults;

/* Runs `code` (pairs of operation and operand) `rounds` times; its result. */
u32 vm_run(const unsigned char *code, u32 length, u32 rounds);
