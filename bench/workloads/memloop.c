/* The byte-wise memory loop: n rounds over a 1 MiB buffer, each byte loaded, added to and stored
   back, then one pass that sums the bytes as the checksum. */
#include "workload.h"

#define SIZE (1u << 20)
static u8 buffer[SIZE];

WORKLOAD_RUN {
  for (u32 round = 0; round < n; ++round)
    for (u32 i = 0; i < SIZE; ++i) buffer[i] = (u8)(buffer[i] + i + round);
  u32 sum = 0;
  for (u32 i = 0; i < SIZE; ++i) sum += buffer[i];
  return sum;
}
