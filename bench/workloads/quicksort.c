/* Quicksort of 200,000 pseudo-random words, n times over fresh data. */
#include "workload.h"

#define COUNT 200000u
static u32 items[COUNT];

static void sort(u32* v, int lo, int hi) {
  while (lo < hi) {
    u32 pivot = v[lo + (hi - lo) / 2];
    int i = lo, j = hi;
    while (i <= j) {
      while (v[i] < pivot) ++i;
      while (v[j] > pivot) --j;
      if (i <= j) {
        u32 t = v[i]; v[i] = v[j]; v[j] = t;
        ++i; --j;
      }
    }
    /* Recurse into the smaller side so the depth stays logarithmic. */
    if (j - lo < hi - i) { sort(v, lo, j); lo = i; } else { sort(v, i, hi); hi = j; }
  }
}

WORKLOAD_RUN {
  u64 sum = 0;
  u32 seed = 12345;
  for (u32 round = 0; round < n; ++round) {
    for (u32 i = 0; i < COUNT; ++i) {
      seed = seed * 1103515245u + 12345u;
      items[i] = seed >> 1;
    }
    sort(items, 0, (int)COUNT - 1);
    for (u32 i = 0; i < COUNT; i += 997) sum += items[i] * (u64)(i + 1);
  }
  return sum;
}
