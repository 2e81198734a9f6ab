/* Scattered loads and stores: the primes below 4,000,000 by the sieve, n times over. */
#include "workload.h"

#define LIMIT 4000000u
static u8 composite[LIMIT];

WORKLOAD_RUN {
  u64 count = 0;
  for (u32 round = 0; round < n; ++round) {
    for (u32 i = 0; i < LIMIT; ++i) composite[i] = 0;
    for (u32 i = 2; i * i < LIMIT; ++i)
      if (!composite[i])
        for (u32 j = i * i; j < LIMIT; j += i) composite[j] = 1;
    for (u32 i = 2; i < LIMIT; ++i) count += !composite[i];
  }
  return count;
}
