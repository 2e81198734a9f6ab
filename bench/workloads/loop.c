/* A tight integer loop: acc = acc * 31 + i for i below n. */
#include "workload.h"

WORKLOAD_RUN {
  u64 acc = 0;
  for (u32 i = 0; i < n; ++i) acc = acc * 31 + i;
  return acc;
}
