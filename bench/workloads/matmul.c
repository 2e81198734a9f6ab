/* Double-precision matrix multiply: n products of two 96 x 96 matrices. */
#include "workload.h"

#define N 96
static double a[N][N], b[N][N], c[N][N];

WORKLOAD_RUN {
  for (u32 i = 0; i < N; ++i)
    for (u32 j = 0; j < N; ++j) {
      a[i][j] = (double)(i + 2 * j) / N;
      b[i][j] = (double)(3 * i + j + 1) / N;
    }
  double total = 0;
  for (u32 r = 0; r < n; ++r) {
    for (u32 i = 0; i < N; ++i)
      for (u32 j = 0; j < N; ++j) {
        double s = 0;
        for (u32 k = 0; k < N; ++k) s += a[i][k] * b[k][j];
        c[i][j] = s;
      }
    /* One element per round enters the checksum: round 1 takes c[1][7]. */
    total += c[r % N][(r * 7) % N];
    /* Changing a after each product makes the next one differ, so no round can reuse the last;
       round 1 adds 0.5 to a[1][3]. */
    a[r % N][(r * 3) % N] += 1.0 / (r + 1);
  }
  return (u64)(total * 1024.0);
}
