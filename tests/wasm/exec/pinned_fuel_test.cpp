// Fuel is consensus, and so is where a short budget stops a run: every node must charge the same
// fuel for the same program and stop it after the same store, whatever instruction shapes the
// translator makes of it. The figures below were measured once on the engine as it stood before
// its hot loops took new fused shapes, and must never change: a fusion that charges a different
// run, runs a store past the fuel that pays for it or settles a trap's fuel wrongly changes one.
//
// The programs are the benchmark's workloads (hand-written text and the compiled C modules of
// bench/workloads/modules, at small sizes) and text loops of the shapes those fusions take, each
// run with ample fuel, then cut short at several budgets; each cut is pinned by a hash of the
// whole memory it leaves.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wasm/exec/exec_fixture.h"

namespace orvane::wasm::testing {
namespace {

constexpr std::string_view kLoop32 = R"wat((module
  (func (export "run") (param $n i32) (result i64)
    (local $i i32) (local $acc i32)
    (block $done
      (loop $top
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $acc (i32.add (local.get $acc) (i32.xor (local.get $i) (i32.const 0x5bd1e995))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $top)))
    (i64.extend_i32_u (local.get $acc)))))wat";

constexpr std::string_view kLoop64 = R"wat((module
  (func (export "run") (param $n i32) (result i64)
    (local $i i64) (local $end i64) (local $acc i64)
    (local.set $end (i64.extend_i32_u (local.get $n)))
    (block $done
      (loop $top
        (br_if $done (i64.ge_u (local.get $i) (local.get $end)))
        (local.set $acc (i64.add (local.get $acc) (i64.xor (local.get $i) (i64.const 0x5bd1e995))))
        (local.set $i (i64.add (local.get $i) (i64.const 1)))
        (br $top)))
    (local.get $acc))))wat";

constexpr std::string_view kMemLoop = R"wat((module
  (memory (export "memory") 1)
  (func (export "run") (param $n i32) (result i64)
    (local $round i32) (local $p i32) (local $sum i32)
    (block $rounds_done
      (loop $rounds
        (br_if $rounds_done (i32.ge_u (local.get $round) (local.get $n)))
        (local.set $p (i32.const 0))
        (loop $bytes
          (i32.store8 (local.get $p) (i32.add (i32.load8_u (local.get $p)) (local.get $round)))
          (local.set $p (i32.add (local.get $p) (i32.const 1)))
          (br_if $bytes (i32.lt_u (local.get $p) (i32.const 4096))))
        (local.set $round (i32.add (local.get $round) (i32.const 1)))
        (br $rounds)))
    (local.set $p (i32.const 0))
    (loop $sum_bytes
      (local.set $sum (i32.add (local.get $sum) (i32.load8_u (local.get $p))))
      (local.set $p (i32.add (local.get $p) (i32.const 1)))
      (br_if $sum_bytes (i32.lt_u (local.get $p) (i32.const 4096))))
    (i64.extend_i32_u (local.get $sum)))))wat";

constexpr std::string_view kFib = R"wat((module
  (func $fib (param $n i32) (result i64)
    (if (result i64) (i32.lt_u (local.get $n) (i32.const 2))
      (then (i64.extend_i32_u (local.get $n)))
      (else (i64.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                     (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
  (func (export "run") (param $n i32) (result i64) (call $fib (local.get $n)))))wat";

// Binary operations whose second operand is an operation by a constant, of both widths, and
// stores of a value just computed from a constant, every iteration storing so that a cut shows
// in memory.
constexpr std::string_view kMixedFolds = R"wat((module
  (memory (export "memory") 1)
  (func (export "run") (param $n i32) (result i64)
    (local $i i32) (local $a i32) (local $b i32) (local $c i32) (local $x i64) (local $y i64)
    (loop $top
      (local.set $a (i32.add (local.get $a) (i32.shr_s (local.get $i) (i32.const 1))))
      (local.set $b (i32.sub (local.get $b) (i32.mul (local.get $i) (i32.const 7))))
      (local.set $c (i32.mul (i32.or (local.get $c) (i32.const 1)) (i32.and (local.get $i) (i32.const 0xff))))
      (local.set $x (i64.xor (local.get $x) (i64.rotr (i64.extend_i32_u (local.get $i)) (i64.const 13))))
      (local.set $y (i64.sub (local.get $y) (i64.sub (local.get $x) (i64.const 3))))
      (i32.store8 (i32.and (local.get $i) (i32.const 1023)) (i32.add (local.get $a) (i32.const 9)))
      (i32.store offset=1024 (i32.shl (i32.and (local.get $i) (i32.const 255)) (i32.const 2))
                 (i32.xor (local.get $b) (i32.const 0x5a5a)))
      (i64.store offset=2048 (i32.shl (i32.and (local.get $i) (i32.const 127)) (i32.const 3))
                 (i64.add (local.get $y) (i64.const -5)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $top (i32.lt_u (local.get $i) (local.get $n))))
    (i64.add (i64.add (local.get $x) (local.get $y))
             (i64.extend_i32_u (i32.add (local.get $a) (i32.add (local.get $b) (local.get $c))))))))wat";

// A join between an operation by a constant and the operation it feeds: the branch lands between
// them, so they must stay two instructions in two runs.
constexpr std::string_view kJoinInside = R"wat((module
  (memory (export "memory") 1)
  (func (export "run") (param $n i32) (result i64)
    (local $i i32) (local $acc i32)
    (loop $top
      (local.set $acc
        (i32.add (local.get $acc)
                 (block (result i32)
                   (drop (br_if 0 (i32.const 5) (i32.and (local.get $i) (i32.const 1))))
                   (i32.xor (local.get $i) (i32.const 0x3c)))))
      (i32.store (i32.shl (i32.and (local.get $i) (i32.const 63)) (i32.const 2))
                 (i32.add (local.get $acc) (i32.const 1)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $top (i32.ne (local.get $i) (local.get $n))))
    (i64.extend_i32_u (local.get $acc)))))wat";

// Stores walking up one page until the walk leaves it: the trap comes mid-run, after the store
// before it, with the rest of the run unpaid.
constexpr std::string_view kTrapMidRun = R"wat((module
  (memory (export "memory") 1)
  (func (export "run") (param $n i32) (result i64)
    (local $p i32) (local $v i32)
    (loop $top
      (local.set $v (i32.add (local.get $v) (i32.xor (local.get $p) (i32.const 0x77))))
      (i32.store (local.get $p) (i32.add (local.get $v) (i32.const 3)))
      (i32.store8 offset=3 (local.get $p) (i32.xor (local.get $v) (i32.const 0x11)))
      (local.set $p (i32.add (local.get $p) (local.get $n)))
      (br $top))
    (i64.const 0))))wat";

struct Cut {
  uint64_t budget;
  uint64_t memory_hash;  // of the memory the cut leaves (0 without a memory)
};

struct PinnedCase {
  const char* name;
  std::string_view text;  // the program, or empty for `module`
  const char* module;     // bench/workloads/modules/<module>.wasm
  uint32_t n;
  uint64_t fuel_used;  // with ample fuel
  bool traps;          // ends in a trap rather than a result
  uint64_t result;
  uint64_t memory_hash;   // after the full run
  std::vector<Cut> cuts;  // budgets that run out, each with the memory it leaves
};

uint64_t memory_hash(Sandbox& s) {
  MemoryInstance* m = s.instance->get_memory("memory");
  if (!m) return 0;
  std::vector<uint8_t> bytes(m->bytes.size());
  EXPECT_TRUE(m->read(0, bytes));
  uint64_t h = 0xcbf29ce484222325;  // FNV-1a
  for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001b3;
  return h;
}

std::string program_text(const PinnedCase& c) {
  if (!c.module) return std::string(c.text);
  std::ifstream in(std::string(ORVANE_WASM_WORKLOAD_MODULES) + "/" + c.module + ".wasm",
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << c.module;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  bool ok = false;
  Trap trap = Trap::Unreachable;
  uint64_t result = 0;
  uint64_t fuel_left = 0;
  uint64_t memory_hash = 0;
};

Outcome run_with(const std::string& program, uint32_t n, uint64_t budget) {
  Outcome o;
  Sandbox s;
  if (!s.load(program, uint64_t{1} << 40)) return o;
  s.store.set_fuel(budget);
  auto r = s.call("run", {Value::i32(static_cast<int32_t>(n))});
  o.ok = r.has_value();
  if (r) {
    o.result = r->at(0).bits;
  } else if (r.error().trap()) {
    o.trap = *r.error().trap();
  }
  o.fuel_left = s.store.fuel();
  o.memory_hash = memory_hash(s);
  return o;
}

class PinnedFuel : public ::testing::TestWithParam<PinnedCase> {};

TEST_P(PinnedFuel, FuelResultAndCutsAreAsMeasured) {
  const PinnedCase& c = GetParam();
  const std::string program = program_text(c);
  constexpr uint64_t kAmple = uint64_t{1} << 40;
  const Outcome full = run_with(program, c.n, kAmple);
  EXPECT_EQ(kAmple - full.fuel_left, c.fuel_used);
  EXPECT_EQ(full.memory_hash, c.memory_hash);
  if (c.traps) {
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.trap, Trap::MemoryOutOfBounds);
  } else {
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.result, c.result);
    // The exact budget still runs to the end.
    const Outcome exact = run_with(program, c.n, c.fuel_used);
    EXPECT_TRUE(exact.ok);
    EXPECT_EQ(exact.fuel_left, 0u);
  }
  for (const Cut& cut : c.cuts) {
    const Outcome o = run_with(program, c.n, cut.budget);
    EXPECT_FALSE(o.ok) << "budget " << cut.budget;
    EXPECT_EQ(o.trap, Trap::OutOfFuel) << "budget " << cut.budget;
    EXPECT_EQ(o.fuel_left, 0u) << "budget " << cut.budget;
    EXPECT_EQ(o.memory_hash, cut.memory_hash) << "budget " << cut.budget;
  }
}

// name, program, module, n, fuel used, traps, result, memory hash, cuts {budget, memory hash}
const PinnedCase kPinnedCases[] = {
    {"text_loop32",
     kLoop32,
     nullptr,
     1000,
     15006,
     false,
     2885288876ull,
     0x0000000000000000ull,
     {{5, 0x0000000000000000ull},
      {40, 0x0000000000000000ull},
      {97, 0x0000000000000000ull},
      {1001, 0x0000000000000000ull},
      {2143, 0x0000000000000000ull},
      {5002, 0x0000000000000000ull},
      {7504, 0x0000000000000000ull},
      {10721, 0x0000000000000000ull},
      {15005, 0x0000000000000000ull}}},
    {"text_loop64",
     kLoop64,
     nullptr,
     1000,
     15008,
     false,
     1540483580844ull,
     0x0000000000000000ull,
     {{5, 0x0000000000000000ull},
      {40, 0x0000000000000000ull},
      {97, 0x0000000000000000ull},
      {1001, 0x0000000000000000ull},
      {2144, 0x0000000000000000ull},
      {5002, 0x0000000000000000ull},
      {7505, 0x0000000000000000ull},
      {10723, 0x0000000000000000ull},
      {15007, 0x0000000000000000ull}}},
    {"text_memloop",
     kMemLoop,
     nullptr,
     3,
     225321,
     false,
     12288ull,
     0xfc9bd14d86f7b325ull,
     {{5, 0xeb05052ea5b62325ull},
      {40, 0xeb05052ea5b62325ull},
      {97, 0xeb05052ea5b62325ull},
      {1001, 0xeb05052ea5b62325ull},
      {32188, 0xeb05052ea5b62325ull},
      {75107, 0xee6a004bfd914d79ull},
      {112661, 0x91826ed902e2618bull},
      {160946, 0xeba8b173ea7cb751ull},
      {225320, 0xfc9bd14d86f7b325ull}}},
    {"text_fib",
     kFib,
     nullptr,
     15,
     18742,
     false,
     610ull,
     0x0000000000000000ull,
     {{5, 0x0000000000000000ull},
      {40, 0x0000000000000000ull},
      {97, 0x0000000000000000ull},
      {1001, 0x0000000000000000ull},
      {2677, 0x0000000000000000ull},
      {6247, 0x0000000000000000ull},
      {9372, 0x0000000000000000ull},
      {13390, 0x0000000000000000ull},
      {18741, 0x0000000000000000ull}}},
    {"mixed_folds",
     kMixedFolds,
     nullptr,
     3000,
     198010,
     false,
     6305039482560994497ull,
     0x4ac3561937c198b6ull,
     {{5, 0xeb05052ea5b62325ull},
      {40, 0xe590fdaa7cd2232cull},
      {97, 0xda518bd033443841ull},
      {1001, 0xacfe634d7d63cbdcull},
      {28287, 0x7aaa1a5debabf16bull},
      {66003, 0x3d6182449582da4aull},
      {99006, 0xa2bc1619a2389dc5ull},
      {141438, 0x18bcd31b5dbaee9dull},
      {198009, 0x4ac3561937c198b6ull}}},
    {"join_inside",
     kJoinInside,
     nullptr,
     500,
     13252,
     false,
     63812ull,
     0x5d081d00757bb369ull,
     {{5, 0xeb05052ea5b62325ull},
      {40, 0xd0935c48a8822318ull},
      {97, 0xce8a5e16ad4338baull},
      {1001, 0xcb36a900db7c59c7ull},
      {1893, 0x95efa8e616c479b6ull},
      {4417, 0x466cc21ebab37e27ull},
      {6627, 0x018a86692bbe5a85ull},
      {9468, 0x75c169754332eb94ull},
      {13251, 0x5d081d00757bb369ull}}},
    {"trap_mid_run",
     kTrapMidRun,
     nullptr,
     4,
     344075,
     true,
     0ull,
     0x4abef9b9bc1629d8ull,
     {{5, 0xeb05052ea5b62325ull},
      {40, 0xb8859c0aa894ca95ull},
      {97, 0xe09e55f889d26421ull},
      {1001, 0x503a61177c98b6aeull},
      {49153, 0x8f3b6267cb76a74dull},
      {114691, 0x450e6ea43b779504ull},
      {172038, 0x37a03cafb27d0b47ull},
      {245770, 0xefe3811938139650ull},
      {344074, 0x4abef9b9bc1629d8ull}}},
    {"c_fib",
     {},
     "fib",
     15,
     24896,
     false,
     610ull,
     0x71b78450bef62325ull,
     {{5, 0x71b78450bef62325ull},
      {40, 0x71b78450bef62325ull},
      {97, 0x71b78450bef62325ull},
      {1001, 0x71b78450bef62325ull},
      {3556, 0x71b78450bef62325ull},
      {8298, 0x71b78450bef62325ull},
      {12449, 0x71b78450bef62325ull},
      {17785, 0x71b78450bef62325ull},
      {24895, 0x71b78450bef62325ull}}},
    {"c_sum64",
     {},
     "sum64",
     1000,
     11010,
     false,
     499500ull,
     0x71b78450bef62325ull,
     {{5, 0x71b78450bef62325ull},
      {40, 0x71b78450bef62325ull},
      {97, 0x71b78450bef62325ull},
      {1001, 0x71b78450bef62325ull},
      {1572, 0x71b78450bef62325ull},
      {3670, 0x71b78450bef62325ull},
      {5506, 0x71b78450bef62325ull},
      {7867, 0x71b78450bef62325ull},
      {11009, 0x71b78450bef62325ull}}},
    {"c_sum32",
     {},
     "sum32",
     1000,
     11008,
     false,
     499500ull,
     0x71b78450bef62325ull,
     {{5, 0x71b78450bef62325ull},
      {40, 0x71b78450bef62325ull},
      {97, 0x71b78450bef62325ull},
      {1001, 0x71b78450bef62325ull},
      {1572, 0x71b78450bef62325ull},
      {3669, 0x71b78450bef62325ull},
      {5505, 0x71b78450bef62325ull},
      {7865, 0x71b78450bef62325ull},
      {11007, 0x71b78450bef62325ull}}},
    {"c_memloop",
     {},
     "memloop",
     1,
     20709396,
     false,
     133693440ull,
     0xb62d013170262325ull,
     {{97, 0x51f60cbfc9f80c98ull},
      {6903132, 0x4dd840757b86dfa5ull},
      {20709395, 0xb62d013170262325ull}}},
    {"c_sha256",
     {},
     "sha256",
     1,
     154804968,
     false,
     9797603207631235637ull,
     0x81c5860c39d8dde3ull,
     {{97, 0x52918aee412c12e3ull},
      {51601656, 0xee7ed7159687bb03ull},
      {154804967, 0x81c5860c39d8dde3ull}}},
    {"c_bytesieve",
     {},
     "bytesieve",
     1,
     224853611,
     false,
     564162ull,
     0xe36063dc2bcdef77ull,
     {{97, 0xf3aadc9a8de96b65ull},
      {74951203, 0x6f6aad507ce677faull},
      {224853610, 0xe36063dc2bcdef77ull}}},
    {"c_matmul",
     {},
     "matmul",
     1,
     12067281,
     false,
     194560ull,
     0x2d5aa075a9114474ull,
     {{97, 0x43136520c60d4b08ull},
      {4022427, 0x342ed1c57679220dull},
      {12067280, 0x2d5aa075a9114474ull}}},
    {"c_quicksort",
     {},
     "quicksort",
     1,
     122852717,
     false,
     28649595952347879ull,
     0xaef5669d2c4a7b58ull,
     {{97, 0x50755d1cfbdd567eull},
      {40950905, 0x16e62d90b45910c4ull},
      {122852716, 0xaef5669d2c4a7b58ull}}},
};

INSTANTIATE_TEST_SUITE_P(Programs, PinnedFuel, ::testing::ValuesIn(kPinnedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::wasm::testing
