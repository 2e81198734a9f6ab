/* SHA-256 of a 1 MiB buffer, n times; each digest feeds the start of the next input. */
#include "workload.h"

#define SIZE (1u << 20)
static u8 input[SIZE];

static const u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// r must be 1 to 31, since 0 would shift by 32, which is undefined.
static u32 rotr(u32 x, u32 r) { return x >> r | x << (32 - r); }

// Folds the 64 bytes at p into h, which is both the incoming state and the result, so blocks must
// be passed in message order.
static void block(u32 h[8], const u8* p) {
  u32 w[64];
  // Words are read big-endian whatever the host's byte order: 61 62 63 80 becomes 0x61626380.
  for (u32 i = 0; i < 16; ++i)
    // NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): 4 * i stays below 64
    w[i] = (u32)p[4 * i] << 24 | (u32)p[4 * i + 1] << 16 | (u32)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (u32 i = 16; i < 64; ++i) {
    // The last term is a plain shift, not a rotation; >> binds tighter than ^.
    u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
    u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (u32 i = 0; i < 64; ++i) {
    u32 t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable is copied onward before it is overwritten, and e needs the
    // old d.
    k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

/* The digest of a whole number of 64-byte blocks followed by the standard padding block. */
static void sha256(u32 h[8], const u8* data, u32 size) {
  static const u32 init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (u32 i = 0; i < 8; ++i) h[i] = init[i];
  // size must be a multiple of 64, or the last block would read past the data.
  for (u32 off = 0; off < size; off += 64) block(h, data + off);
  u8 pad[64];
  for (u32 i = 0; i < 64; ++i) pad[i] = 0;
  pad[0] = 0x80;
  u64 bits = (u64)size * 8;
  // The bit length goes big-endian into the last eight bytes: 1 MiB is 0x800000 bits, so pad[61]
  // becomes 0x80.
  for (u32 i = 0; i < 8; ++i) pad[63 - i] = (u8)(bits >> (8 * i));
  block(h, pad);
}

// The result is the first 64 bits of the last digest, or 0 when n is 0.
WORKLOAD_RUN {
  for (u32 i = 0; i < SIZE; ++i) input[i] = (u8)(i ^ (i >> 8));
  u32 h[8] = {0};
  for (u32 round = 0; round < n; ++round) {
    sha256(h, input, SIZE);
    // Only the low byte of each word is fed back, which changes the first eight input bytes and
    // makes each round depend on the one before.
    for (u32 i = 0; i < 8; ++i) input[i] = (u8)h[i];
  }
  return (u64)h[0] << 32 | h[1];
}
