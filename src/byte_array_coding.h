// The elements of a Bytes value's stored form. A Bytes value is stored as a
// MessagePack array of its bytes, each in its shortest unsigned form: a byte
// below 0x80 as a positive fixint (the byte itself), any other as the marker
// 0xcc and the byte. The loops over those elements live here: their length,
// encoding, hash and decoding; the array header is the caller's (props.cc).
// The form is stored and its hash is stored too, so neither may change.
//
// Thread-safety: pure functions, except use_bytes_decoding (tests only).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere {

// The length of the elements of `data` (`n` bytes) in the stored form.
size_t byte_elements_size(const uint8_t* data, size_t n);

// Writes the elements of `data` to `out` and returns their length. `out`
// must have room for that length plus one byte.
size_t encode_byte_elements(const uint8_t* data, size_t n, char* out);

// fnv1a64 from the state `hash` on over the elements of `data`: the state
// after the bytes that encode_byte_elements writes for `data`.
uint64_t hash_byte_elements(uint64_t hash, const uint8_t* data, size_t n);

// Decodes `count` elements from [p, end) into `dst`, which has room for
// `count` bytes, and moves `p` past them. False when they are not all there
// in the encoder's form: a byte from 0x80 that is neither 0xcc where an
// element starts nor the byte after one, 0xcc followed by a byte below 0x80,
// or input that ends first. `p` and `dst` are then unspecified; the caller
// leaves such input to the general MessagePack parser, which reports it.
bool decode_byte_elements(const uint8_t*& p, const uint8_t* end, uint8_t* dst, size_t count);

// The ways of decoding elements a 64-byte block of input at a time, all
// giving the same result: with the processor's byte compress (AVX-512
// VBMI2), its bit extract (BMI2), or portable code. Fastest is the fastest
// that this processor has and the default.
enum class BytesDecoding : uint8_t { Fastest, Portable, BitExtract, Compress };

// Tests set this to run a given way on any processor that has it; nothing
// else should. False, and nothing changed, when this processor lacks it.
bool use_bytes_decoding(BytesDecoding decoding);

}  // namespace quillmere
