#include "byte_array_coding.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "props.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QM_BYTES_X86 1
#else
#define QM_BYTES_X86 0
#endif

namespace quillmere {

namespace {

constexpr uint8_t UINT8_MARKER = 0xcc;
constexpr uint8_t FIXINT_END = 0x80;

// Input is hashed and decoded in blocks of this many bytes, a block's bytes
// answering to the bits of one 64-bit mask (bit k for byte k).
constexpr size_t BLOCK = 64;

uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bit k of the result: whether byte k of the little-endian word `w` has its
// high bit set. The multiplication moves each byte's high bit to its place in
// the top byte; no two products meet there.
constexpr uint64_t high_bit_mask(uint64_t w) { return ((w & 0x8080808080808080) * 0x0002040810204081) >> 56; }

constexpr bool high_bit_mask_is_exact() {
  for (unsigned high = 0; high < 256; ++high) {
    uint64_t w = 0;
    for (unsigned k = 0; k < 8; ++k) w |= uint64_t{(high >> k & 1) ? 0xffu : 0x7fu} << (8 * k);
    if (high_bit_mask(w) != high) return false;
  }
  return true;
}
static_assert(high_bit_mask_is_exact());

// Whether any of the `n` bytes at `p` is from 0x80, read a word at a time
// and a block of words between exits: random content stops at its first
// block, text is read through at the speed of memory.
bool any_wide(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; n - i >= BLOCK; i += BLOCK) {
    uint64_t any = 0;
    for (size_t k = 0; k < BLOCK; k += 8) any |= load_word(p + i + k);
    if ((any & 0x8080808080808080) != 0) return true;
  }
  uint8_t any = 0;
  for (; i < n; ++i) any |= p[i];
  return any >= FIXINT_END;
}

// How many of the `n` bytes at `p` are from 0x80, a word at a time: the
// multiplication sums the word's high bits (eight at most) into its top byte.
size_t count_wide(const uint8_t* p, size_t n) {
  size_t wide = 0;
  size_t i = 0;
  for (; n - i >= 8; i += 8) wide += (((load_word(p + i) >> 7) & 0x0101010101010101) * 0x0101010101010101) >> 56;
  for (; i < n; ++i) wide += p[i] >> 7;
  return wide;
}

uint64_t fnv1a64_step(uint64_t hash, uint8_t b) { return (hash ^ b) * FNV64_PRIME; }

uint64_t fnv1a64_from(uint64_t hash, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) hash = fnv1a64_step(hash, p[i]);
  return hash;
}

// A block with at most this many bytes from 0x80 is hashed straight from
// the input, a marker hashed before each of them.
constexpr size_t MAX_BRANCHED_WIDE = 8;

// The hash is one long chain of multiplications, which a branch that is
// resolved from the input alone does not hold up while it is predicted well:
// with few bytes from 0x80 the branch before each byte costs nothing, and
// text is hashed straight from the input. With more, it would mispredict on
// every other byte of random content, so the block is encoded into a buffer
// first and its encoding hashed with no branch at all.
uint64_t hash_block(uint64_t hash, const uint8_t* p, size_t n) {
  if (count_wide(p, n) <= MAX_BRANCHED_WIDE) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] >= FIXINT_END) [[unlikely]] hash = fnv1a64_step(hash, UINT8_MARKER);
      hash = fnv1a64_step(hash, p[i]);
    }
    return hash;
  }
  char encoded[2 * BLOCK + 1];
  const size_t len = encode_byte_elements(p, n, encoded);
  return fnv1a64_from(hash, reinterpret_cast<const uint8_t*>(encoded), len);
}

// ---- Where the markers lie -----------------------------------------------------

// The reading of one block. A byte from 0x80 is a marker unless it follows a
// marker, when it is that marker's element; so in each run of such bytes
// every other byte is a marker, from the run's first byte, or from its
// second when its first is the element of a marker that ended the previous
// block (`carry`).
struct BlockMarkers {
  uint64_t markers;  // the bytes read as markers
  uint64_t marked;   // the bytes that follow a marker (its element, which must be from 0x80)
  uint64_t carry;    // 1 when byte 63 is a marker, whose element opens the next block
};

// All runs at once, with no step waiting on the byte before it: adding each
// run that starts at an odd byte at its first bit carries through the run
// and clears it, so the sum keeps the runs that start at an even byte (the
// bits it sets past the cleared runs fall on bytes below 0x80, outside
// `follows`). In runs that start at an even byte the elements are the odd
// bytes, in the others the even ones. The sum overflows exactly when a run
// that starts at an odd byte reaches byte 63, which is then a marker.
constexpr BlockMarkers find_markers(uint64_t high, uint64_t carry) {
  constexpr uint64_t EVEN = 0x5555555555555555;
  const uint64_t runs = high & ~carry;             // byte 0 is no marker after a carry
  const uint64_t follows = (runs << 1) | carry;    // the bytes after a byte from 0x80
  const uint64_t odd_starts = runs & ~EVEN & ~follows;
  uint64_t even_runs = 0;
  const bool overflow = __builtin_add_overflow(runs, odd_starts, &even_runs);
  const uint64_t marked = (EVEN ^ (even_runs << 1)) & follows;
  return {high & ~marked, marked, overflow ? uint64_t{1} : uint64_t{0}};
}

constexpr bool same_markers(BlockMarkers m, uint64_t markers, uint64_t marked, uint64_t carry) {
  return m.markers == markers && m.marked == marked && m.carry == carry;
}
static_assert(same_markers(find_markers(0, 0), 0, 0, 0));
static_assert(same_markers(find_markers(0, 1), 0, 1, 0));  // byte 0 must be an element, and is not
static_assert(same_markers(find_markers(~uint64_t{0}, 0), 0x5555555555555555, 0xaaaaaaaaaaaaaaaa, 0));
static_assert(same_markers(find_markers(~uint64_t{0}, 1), 0xaaaaaaaaaaaaaaaa, 0x5555555555555555, 1));
static_assert(same_markers(find_markers(0b0111'0110, 0), 0b0101'0010, 0b1010'0100, 0));
static_assert(same_markers(find_markers(uint64_t{1} << 63, 0), uint64_t{1} << 63, 0, 1));

// ---- Decoding whole blocks -----------------------------------------------------
//
// Each way decodes blocks from `p` (at an element boundary) into `dst` while
// a whole block of input and of output room is left: a block holds at most
// BLOCK elements, so with that many still to come every byte of it belongs
// to the array. It writes a block's elements and may write up to BLOCK bytes
// at their place, those past them being rewritten by the next block or the
// caller. `p` and `decoded` (the elements already in `dst`) move on to the
// element boundary where it stops: a marker that ends the last block is read
// again with its element. False if an element seen is not in the encoder's
// form: a marker other than cc, or a marker followed by a byte below 0x80.

// Bit k: whether byte k of `w` is cc. A byte of `x` is zero exactly where
// `w` holds cc; adding 0x7f to its low seven bits sets its high bit unless
// they are zero, with no carry into the next byte.
constexpr uint64_t cc_bit_mask(uint64_t w) {
  const uint64_t x = w ^ 0xcccccccccccccccc;
  const uint64_t nonzero = ((x & 0x7f7f7f7f7f7f7f7f) + 0x7f7f7f7f7f7f7f7f) | x;
  return high_bit_mask(~nonzero);
}
static_assert(cc_bit_mask(0xcc00cccc7fcc4ccc) == 0b1011'0101);
static_assert(cc_bit_mask(0xcdcbdc4c8c0cccff) == 0b0000'0010);

// Byte k: how many bits of byte k of `bits` are set.
constexpr uint64_t byte_bit_counts(uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555;
  bits = (bits & 0x3333333333333333) + ((bits >> 2) & 0x3333333333333333);
  return (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0f;
}
static_assert(byte_bit_counts(0xff0180fe00030f70) == 0x0801010700020403);

bool decode_blocks_portable(const uint8_t*& p, const uint8_t* end, uint8_t* dst, size_t count, size_t& decoded) {
  uint64_t bad = 0;
  uint64_t carry = 0;
  size_t i = decoded;
  const uint8_t* in = p;
  while (count - i >= BLOCK && static_cast<size_t>(end - in) >= BLOCK) {
    uint64_t high = 0;
    uint64_t is_cc = 0;
    for (size_t k = 0; k < BLOCK; k += 8) {
      const uint64_t w = load_word(in + k);
      high |= high_bit_mask(w) << k;
      is_cc |= cc_bit_mask(w) << k;
    }
    const BlockMarkers m = find_markers(high, carry);
    bad |= (m.marked & ~high) | (m.markers & ~is_cc);
    // Every byte is stored; the position moves past all but markers.
    const uint64_t keep = ~m.markers;
    uint8_t* out = dst + i;
    size_t j = 0;
    for (size_t k = 0; k < BLOCK; k += 8) {
      uint64_t w = load_word(in + k);
      uint64_t lane_keep = keep >> k;
#pragma GCC unroll 8
      for (size_t t = 0; t < 8; ++t) {
        out[j] = static_cast<uint8_t>(w);
        j += lane_keep & 1;
        w >>= 8;
        lane_keep >>= 1;
      }
    }
    i += j;
    carry = m.carry;
    in += BLOCK;
  }
  p = in - carry;
  decoded = i;
  return bad == 0;
}

#if QM_BYTES_X86
// Each 8-byte lane of a block loses its markers to one bit extract, the mask
// of its kept bytes spread from their bits by a bit deposit, and is stored
// where the elements of the lanes before it end: no lane waits on another.
__attribute__((target("bmi2"))) bool decode_blocks_bit_extract(const uint8_t*& p, const uint8_t* end, uint8_t* dst,
                                                               size_t count, size_t& decoded) {
  const __m128i marker_byte = _mm_set1_epi8(static_cast<char>(UINT8_MARKER));
  uint64_t bad = 0;
  uint64_t carry = 0;
  size_t i = decoded;
  const uint8_t* in = p;
  while (count - i >= BLOCK && static_cast<size_t>(end - in) >= BLOCK) {
    uint64_t high = 0;
    uint64_t is_cc = 0;
    for (size_t k = 0; k < BLOCK; k += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
      high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(bytes))} << k;
      is_cc |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, marker_byte)))} << k;
    }
    const BlockMarkers m = find_markers(high, carry);
    bad |= (m.marked & ~high) | (m.markers & ~is_cc);
    const uint64_t keep = ~m.markers;
    // Byte k: the elements of lanes 0 to k.
    const uint64_t ends = byte_bit_counts(keep) * 0x0101010101010101;
    const uint64_t starts = ends << 8;
    for (size_t k = 0; k < BLOCK; k += 8) {
      const uint64_t keep_highs = _pdep_u64(keep >> k & 0xff, 0x8080808080808080);
      const uint64_t keep_bytes = keep_highs | (keep_highs - (keep_highs >> 7));  // each 0x80 to 0xff
      const uint64_t elements = _pext_u64(load_word(in + k), keep_bytes);
      std::memcpy(dst + i + (starts >> k & 0xff), &elements, sizeof elements);
    }
    i += ends >> 56;
    carry = m.carry;
    in += BLOCK;
  }
  p = in - carry;
  decoded = i;
  return bad == 0;
}

// A block in one register, its markers dropped by one byte compress.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) bool decode_blocks_compress(
    const uint8_t*& p, const uint8_t* end, uint8_t* dst, size_t count, size_t& decoded) {
  const __m512i marker_byte = _mm512_set1_epi8(static_cast<char>(UINT8_MARKER));
  uint64_t bad = 0;
  uint64_t carry = 0;
  size_t i = decoded;
  const uint8_t* in = p;
  while (count - i >= BLOCK && static_cast<size_t>(end - in) >= BLOCK) {
    const __m512i bytes = _mm512_loadu_si512(in);
    const uint64_t high = _mm512_movepi8_mask(bytes);
    const uint64_t is_cc = _mm512_cmpeq_epi8_mask(bytes, marker_byte);
    const BlockMarkers m = find_markers(high, carry);
    bad |= (m.marked & ~high) | (m.markers & ~is_cc);
    // The compress to a register, then a plain store: the compress that
    // stores to memory is slow on some processors.
    _mm512_storeu_si512(dst + i, _mm512_maskz_compress_epi8(~m.markers, bytes));
    i += BLOCK - static_cast<size_t>(std::popcount(m.markers));
    carry = m.carry;
    in += BLOCK;
  }
  p = in - carry;
  decoded = i;
  return bad == 0;
}
#endif

// What this processor runs, found once.
struct Processor {
  bool bit_extract = false;
  bool compress = false;
  BytesDecoding fastest = BytesDecoding::Portable;
};

const Processor& processor() {
  static const Processor found = [] {
    Processor p;
#if QM_BYTES_X86
    __builtin_cpu_init();
    p.bit_extract = __builtin_cpu_supports("bmi2");
    p.compress = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                 __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
    // These run the bit extract in microcode, slower than the portable code.
    const bool slow_bit_extract = __builtin_cpu_is("znver1") || __builtin_cpu_is("znver2");
    if (p.compress) {
      p.fastest = BytesDecoding::Compress;
    } else if (p.bit_extract && !slow_bit_extract) {
      p.fastest = BytesDecoding::BitExtract;
    }
#endif
    return p;
  }();
  return found;
}

std::atomic<BytesDecoding> forced_decoding{BytesDecoding::Fastest};

bool decode_blocks(const uint8_t*& p, const uint8_t* end, uint8_t* dst, size_t count, size_t& decoded) {
  BytesDecoding decoding = forced_decoding.load(std::memory_order_relaxed);
  if (decoding == BytesDecoding::Fastest) decoding = processor().fastest;
  switch (decoding) {
#if QM_BYTES_X86
    case BytesDecoding::Compress: return decode_blocks_compress(p, end, dst, count, decoded);
    case BytesDecoding::BitExtract: return decode_blocks_bit_extract(p, end, dst, count, decoded);
#endif
    default: return decode_blocks_portable(p, end, dst, count, decoded);
  }
}

}  // namespace

size_t byte_elements_size(const uint8_t* data, size_t n) { return n + count_wide(data, n); }

// Every element writes two bytes and keeps the second only when it is wide,
// which spares a branch per byte on mixed content.
size_t encode_byte_elements(const uint8_t* data, size_t n, char* out) {
  char* p = out;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    const size_t wide = b >> 7;
    // The marker when wide, else the byte, chosen arithmetically: a branch
    // here mispredicts on every other byte of random content.
    const uint8_t wide_mask = static_cast<uint8_t>(0 - wide);
    p[0] = static_cast<char>(b ^ (wide_mask & (b ^ UINT8_MARKER)));
    p[1] = static_cast<char>(b);
    p += 1 + wide;
  }
  return static_cast<size_t>(p - out);
}

uint64_t hash_byte_elements(uint64_t hash, const uint8_t* data, size_t n) {
  for (size_t done = 0; done < n; done += BLOCK) hash = hash_block(hash, data + done, std::min(BLOCK, n - done));
  return hash;
}

bool decode_byte_elements(const uint8_t*& p, const uint8_t* end, uint8_t* dst, size_t count) {
  if (count > static_cast<size_t>(end - p)) return false;  // every element takes a byte at least
  if (count == 0) return true;                               // `dst` may be null
  // Text-like content: every element a fixint, the elements are the bytes.
  if (!any_wide(p, count)) {
    std::memcpy(dst, p, count);
    p += count;
    return true;
  }
  // Whole blocks first, then the rest a byte at a time with no address that
  // the content decides: every byte is stored and the position advances past
  // all but markers.
  size_t i = 0;
  const uint8_t* in = p;
  if (!decode_blocks(in, end, dst, count, i)) return false;
  uint8_t refused = 0;
  uint8_t after_marker = 0;
  while (i < count && in < end) {
    const uint8_t b = *in++;
    const uint8_t high = b >> 7;
    const uint8_t marker = high & (after_marker ^ 1);
    refused |= static_cast<uint8_t>((marker & (b != UINT8_MARKER)) | (after_marker & (high ^ 1)));
    dst[i] = b;
    i += marker ^ 1;
    after_marker = marker;
  }
  if (refused != 0 || i < count) return false;
  p = in;
  return true;
}

bool use_bytes_decoding(BytesDecoding decoding) {
  const Processor& p = processor();
  if ((decoding == BytesDecoding::BitExtract && !p.bit_extract) ||
      (decoding == BytesDecoding::Compress && !p.compress)) {
    return false;
  }
  forced_decoding.store(decoding, std::memory_order_relaxed);
  return true;
}

}  // namespace quillmere
