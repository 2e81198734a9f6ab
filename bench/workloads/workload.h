/* Shared by the benchmark workloads. Each workload is plain C with no library at all, so the
   same file builds for wasm32 (as a module exporting `run`) and natively (included into the
   benchmark as the reference, each workload into a namespace of its own, hence no include
   guard). Types are spelled out because `long` differs between the two. */
typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

#ifdef __wasm__
#define WORKLOAD_RUN __attribute__((export_name("run"))) u64 run(u32 n)
#else
#define WORKLOAD_RUN u64 run(u32 n)
#endif
