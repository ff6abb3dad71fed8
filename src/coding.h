// The one place that encodes and decodes fixed-width little-endian fields and
// LEB128 varints, and the bounds-checked readers through which every byte of a
// mapped file is read.
//
// Byte buffers are std::string (writing) and std::string_view (reading); both
// hold raw bytes, not text. All functions are pure and thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace quillmere {

constexpr int MAX_VARINT_LEN = 10;

// ---- Encoding (appends to `dst`) -------------------------------------------

inline void encode_fixed16(char* dst, uint16_t v) { std::memcpy(dst, &v, 2); }
inline void encode_fixed32(char* dst, uint32_t v) { std::memcpy(dst, &v, 4); }
inline void encode_fixed64(char* dst, uint64_t v) { std::memcpy(dst, &v, 8); }
static_assert(std::endian::native == std::endian::little, "the on-disk formats assume a little-endian host");

inline void put_u8(std::string& dst, uint8_t v) { dst.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& dst, uint16_t v) { char b[2]; encode_fixed16(b, v); dst.append(b, 2); }
inline void put_u32(std::string& dst, uint32_t v) { char b[4]; encode_fixed32(b, v); dst.append(b, 4); }
inline void put_u64(std::string& dst, uint64_t v) { char b[8]; encode_fixed64(b, v); dst.append(b, 8); }
inline void put_i64(std::string& dst, int64_t v) { put_u64(dst, static_cast<uint64_t>(v)); }
inline void put_f32(std::string& dst, float v) { put_u32(dst, std::bit_cast<uint32_t>(v)); }

// Writes `v` as unsigned LEB128 into `dst` (at least MAX_VARINT_LEN bytes);
// returns the number of bytes written.
inline int encode_varint64(char* dst, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    dst[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  dst[n++] = static_cast<char>(v);
  return n;
}
inline void put_varint64(std::string& dst, uint64_t v) {
  char b[MAX_VARINT_LEN];
  dst.append(b, encode_varint64(b, v));
}
inline int varint_length(uint64_t v) {
  int n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}

// ---- Raw decoding: the caller has checked that the bytes exist ---------------

inline uint16_t decode_fixed16(const char* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t decode_fixed32(const char* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t decode_fixed64(const char* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

// The varint at `p`, whose MAX_VARINT_LEN bytes the caller has checked to lie
// inside the data, advancing `p`. Same decoding as read_varint_at; false
// (leaving `p` anywhere) for a varint it rejects as too long, so that the
// caller can re-read it with read_varint_at for the error.
inline bool decode_varint_unchecked(const char*& p, uint64_t& value) {
  uint8_t byte = static_cast<uint8_t>(*p++);
  if (!(byte & 0x80)) {
    value = byte;
    return true;
  }
  uint64_t result = byte & 0x7f;
  for (int i = 1; i < MAX_VARINT_LEN - 1; ++i) {
    byte = static_cast<uint8_t>(*p++);
    result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) {
      value = result;
      return true;
    }
  }
  byte = static_cast<uint8_t>(*p++);
  if (byte & 0x80) return false;
  value = result | static_cast<uint64_t>(byte & 1) << 63;
  return true;
}

// ---- Bounds-checked readers over a whole mapped file -------------------------
// Each fails with CorruptRecord: "<type> offset overflow" when off + width
// exceeds 2^64 - 1, "<type> read at offset {off} exceeds data length {len}" when
// the bytes are not all there.

namespace coding_detail {
inline Status check_range(std::string_view data, uint64_t off, uint64_t width, const char* type) {
  if (off > UINT64_MAX - width) return fail(EngineError::corrupt_record(std::string(type) + " offset overflow"));
  if (off + width > data.size()) {
    return fail(EngineError::corrupt_record(std::string(type) + " read at offset " + std::to_string(off) +
                                            " exceeds data length " + std::to_string(data.size())));
  }
  return {};
}
}  // namespace coding_detail

inline Result<uint16_t> read_u16_at(std::string_view data, uint64_t off) {
  QM_RETURN_IF_ERROR(coding_detail::check_range(data, off, 2, "u16"));
  return decode_fixed16(data.data() + off);
}
inline Result<uint32_t> read_u32_at(std::string_view data, uint64_t off) {
  QM_RETURN_IF_ERROR(coding_detail::check_range(data, off, 4, "u32"));
  return decode_fixed32(data.data() + off);
}
inline Result<uint64_t> read_u64_at(std::string_view data, uint64_t off) {
  QM_RETURN_IF_ERROR(coding_detail::check_range(data, off, 8, "u64"));
  return decode_fixed64(data.data() + off);
}
inline Result<int64_t> read_i64_at(std::string_view data, uint64_t off) {
  QM_RETURN_IF_ERROR(coding_detail::check_range(data, off, 8, "i64"));
  return static_cast<int64_t>(decode_fixed64(data.data() + off));
}
inline Result<float> read_f32_at(std::string_view data, uint64_t off) {
  QM_RETURN_IF_ERROR(coding_detail::check_range(data, off, 4, "f32"));
  return std::bit_cast<float>(decode_fixed32(data.data() + off));
}
// A view of bytes [off, off + len) of `data`.
inline Result<std::string_view> read_slice_at(std::string_view data, uint64_t off, uint64_t len) {
  if (off > UINT64_MAX - len) return fail(EngineError::corrupt_record("byte slice offset overflow"));
  if (off + len > data.size()) {
    return fail(EngineError::corrupt_record("byte slice [" + std::to_string(off) + ", " + std::to_string(off + len) +
                                            ") exceeds data length " + std::to_string(data.size())));
  }
  return data.substr(off, len);
}

struct Varint {
  uint64_t value;
  uint32_t length;  // bytes consumed, 1 to MAX_VARINT_LEN
};

// Unsigned LEB128 at `off`. The tenth byte ends the number: its high bit set is
// "varint too long"; otherwise only its lowest bit counts (as bit 63).
inline Result<Varint> read_varint_at(std::string_view data, uint64_t off) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < MAX_VARINT_LEN; ++i) {
    if (off >= data.size() || i >= data.size() - off) {
      return fail(EngineError::corrupt_record("varint read at offset " + std::to_string(off) +
                                              " exceeds data length " + std::to_string(data.size())));
    }
    const uint8_t byte = static_cast<uint8_t>(data[off + i]);
    if (i == MAX_VARINT_LEN - 1) {
      if (byte & 0x80) return fail(EngineError::corrupt_record("varint too long"));
      value |= static_cast<uint64_t>(byte & 1) << 63;
      return Varint{value, i + 1};
    }
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return Varint{value, i + 1};
  }
  return fail(EngineError::corrupt_record("varint too long"));  // unreachable
}

// off + a * b + c in 64 bits, or CorruptRecord "<what> offset overflow". For
// offsets computed from counts and offsets read from a file (8 + 16 * i, ...).
inline Result<uint64_t> checked_offset(uint64_t c, uint64_t a, uint64_t b, const char* what) {
  uint64_t product;
  uint64_t sum;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return fail(EngineError::corrupt_record(std::string(what) + " offset overflow"));
  }
  return sum;
}

}  // namespace quillmere
