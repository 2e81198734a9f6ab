/* A byte loop: n rounds of a rolling checksum over a 1 MiB buffer that each round rewrites. */
#include "workload.h"

#define SIZE (1u << 20)
static u8 buffer[SIZE];

WORKLOAD_RUN {
  u32 sum = 0;
  for (u32 i = 0; i < SIZE; ++i) buffer[i] = (u8)(i * 7 + 3);
  for (u32 round = 0; round < n; ++round) {
    for (u32 i = 0; i < SIZE; ++i) {
      sum = (sum << 5 | sum >> 27) ^ buffer[i];
      buffer[i] = (u8)(buffer[i] + sum);
    }
  }
  return sum;
}
