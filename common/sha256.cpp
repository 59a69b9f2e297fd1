// Our own SHA-256 (FIPS 180-4), with the x86 SHA extensions where the CPU
// has them: a library for it cost every run more resident pages than the
// hashing itself.
#include "common/sha256.h"

#include <cstring>

#include "common/sha256_blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#  include <cpuid.h>
#  include <immintrin.h>
#  define TESSARIN_SHA_X86 1
#endif

namespace tessarin {
namespace {

constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t initial_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t rotr(uint32_t x, unsigned n) { return x >> n | x << (32 - n); }

uint32_t load_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

#if TESSARIN_SHA_X86
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_x86(uint32_t state[8], const uint8_t *data, size_t blocks) {
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
#  pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * g)), byte_order);
      __m128i msg = _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i *>(round_constants + 4 * g)));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g < 15) {
        __m128i &next = w[(g + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(tmp, state1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(state1, tmp, 8));
}
#endif

using blocks_fn = void (*)(uint32_t *, const uint8_t *, size_t);

blocks_fn pick_blocks() { return sha256_accelerated() ? sha256_blocks_accelerated : sha256_blocks_portable; }

}  // namespace

void sha256_blocks_portable(uint32_t state[8], const uint8_t *data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + round_constants[t] + w[t];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

bool sha256_accelerated() {
#if TESSARIN_SHA_X86
  static const bool has = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
  }();
  return has;
#else
  return false;
#endif
}

void sha256_blocks_accelerated(uint32_t state[8], const uint8_t *data, size_t blocks) {
#if TESSARIN_SHA_X86
  blocks_x86(state, data, blocks);
#else
  sha256_blocks_portable(state, data, blocks);
#endif
}

struct sha256::context {
  uint32_t state[8];
  uint64_t length = 0;  // bytes fed
  uint8_t pending[64];
  size_t pending_size = 0;
  blocks_fn blocks = pick_blocks();

  void start() {
    std::memcpy(state, initial_state, sizeof state);
    length = 0;
    pending_size = 0;
  }
};

sha256::sha256() : ctx_(new context) { ctx_->start(); }

sha256::~sha256() { delete ctx_; }

void sha256::update(const void *data, size_t size) {
  if (size == 0) return;  // data may be null
  context &c = *ctx_;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  c.length += size;
  if (c.pending_size > 0) {
    const size_t take = std::min(size, 64 - c.pending_size);
    std::memcpy(c.pending + c.pending_size, p, take);
    c.pending_size += take;
    p += take;
    size -= take;
    if (c.pending_size < 64) return;
    c.blocks(c.state, c.pending, 1);
    c.pending_size = 0;
  }
  if (size >= 64) {
    c.blocks(c.state, p, size / 64);
    p += size / 64 * 64;
    size %= 64;
  }
  if (size > 0) std::memcpy(c.pending, p, size);
  c.pending_size = size;
}

sha256::digest sha256::finish() {
  context &c = *ctx_;
  const uint64_t bits = c.length * 8;
  uint8_t tail[72] = {0x80};
  const size_t pad = (c.pending_size < 56 ? 56 : 120) - c.pending_size;
  for (int k = 0; k < 8; ++k) tail[pad + static_cast<size_t>(k)] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  update(tail, pad + 8);
  digest d{};
  for (size_t k = 0; k < 8; ++k)
    for (size_t b = 0; b < 4; ++b) d[4 * k + b] = static_cast<uint8_t>(c.state[k] >> (24 - 8 * b));
  c.start();
  return d;
}

sha256::digest sha256::of(const void *data, size_t size) {
  sha256 md;
  md.update(data, size);
  return md.finish();
}

std::string sha256::hex(const digest &d) {
  static const char digits[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

}  // namespace tessarin
