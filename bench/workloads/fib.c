/* Recursive calls: fib(n) the slow way. */
#include "workload.h"

static u64 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

WORKLOAD_RUN { return fib(n); }
