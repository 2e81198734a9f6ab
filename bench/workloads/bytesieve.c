/* The byte sieve: a flag per odd number from 3 on over a 4 MiB array, each prime found clearing
   the flags of its odd multiples in a nested loop and counted as it is found, n times over. */
#include "workload.h"

#define FLAG_COUNT (1u << 22)
static u8 flags[FLAG_COUNT];

WORKLOAD_RUN {
  u32 count = 0;
  for (u32 round = 0; round < n; ++round) {
    count = 0;
    for (u32 i = 0; i < FLAG_COUNT; ++i) flags[i] = 1;
    for (u32 i = 0; i < FLAG_COUNT; ++i) {
      if (flags[i]) {
        const u32 prime = i + i + 3;
        for (u32 k = i + prime; k < FLAG_COUNT; k += prime) flags[k] = 0;
        ++count;
      }
    }
  }
  return count;
}
