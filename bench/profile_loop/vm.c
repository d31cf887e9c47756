/* The interpreter: one byte of operation, one of operand. */
#include "vm.h"

/* The values are the operation bytes themselves; start() in main.c writes them as plain numbers,
   so the order must not change. */
enum {
  OP_ADDI,
  OP_LOAD,
  OP_STORE,
  OP_ADDM,
  OP_XORM,
  OP_INCM,
  OP_MUL,
  OP_SHR,
  OP_JNZ,
  OP_CALL,
  OP_RET,
  OP_HALT,
  OP_SWAP,
  OP_NOT,
  OP_ROT,
  OP_CMP
};

/* Code must come in whole pairs, since both bytes are fetched before pc is checked against length. */
u32 vm_run(const unsigned char *code, u32 length, u32 rounds) {
  u32 a = 1, b = 2, base = 0x1000, pc = 0, sp = 0x8000, result = 0;
  for (u32 r = 0; r < rounds;) {
    unsigned char op = code[pc], x = code[pc + 1];
    pc += 2;
    switch (op) {
      case OP_ADDI:
        a += x;
        break;
      case OP_LOAD:
        a = mem_read(base + x);
        break;
      case OP_STORE:
        mem_write(base + x, a);
        break;
      case OP_ADDM:
        a += mem_read(base + (x ^ (a & 15)));
        break;
      case OP_XORM:
        b ^= mem_read(base + x + (b & 7));
        break;
      case OP_INCM:
        mem_write(base + x, mem_read(base + x) + 1);
        break;
      case OP_MUL:
        a *= 2654435761u;
        break;
      case OP_SHR:
        a ^= a >> (x & 15);
        break;
      case OP_JNZ:
        /* pc is already past this instruction: at 10 with x = 7 it goes from 12 to 6, and x = 13
           falls through. */
        if ((a & 3) && x < pc) pc -= x & ~1u;
        break;
      case OP_CALL:
        sp -= 4;
        mem_write(sp, pc);
        pc = x & ~1u;
        break;
      case OP_RET:
        if (sp < 0x8000) {
          pc = mem_read(sp);
          sp += 4;
        }
        break;
      case OP_SWAP: {
        u32 t = a;
        a = b;
        b = t;
      } break;
      case OP_NOT:
        a = ~a;
        break;
      case OP_ROT:
        a = a << 7 | a >> 25;
        break;
      case OP_CMP:
        b = a > b;
        break;
      /* OP_HALT lands here too and stops nothing; with a & 7 = 3, base moves from 0x1000 to
         0x19C0. */
      default:
        result += a;
        base = (base + 0x340 * (a & 7)) & 0xFFFF;
        break;
    }
    /* Only running off the end finishes a round; registers, base and stack carry over. */
    if (pc >= length) {
      pc = 0;
      r++;
      result ^= a + b;
    }
  }
  return result + misses + faults;
}
