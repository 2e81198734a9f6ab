/* A tight counted loop in 64-bit integers: the sum of the counter below n, one add a round. The
   empty asm hides the counter's steps from clang, which would otherwise replace the loop by the
   closed form of the sum; it emits nothing, so the loop is the add, the step, the compare and
   the branch. */
#include "workload.h"

WORKLOAD_RUN {
  u64 acc = 0, i = 0;
  while (i < n) {
    acc += i;
    __asm__("" : "+r"(i));
    ++i;
  }
  return acc;
}
