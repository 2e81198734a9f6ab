/* The same counted loop in 32-bit integers: the sum below n, wrapping at 32 bits. */
#include "workload.h"

WORKLOAD_RUN {
  u32 acc = 0, i = 0;
  while (i < n) {
    acc += i;
    __asm__("" : "+r"(i));
    ++i;
  }
  return acc;
}
