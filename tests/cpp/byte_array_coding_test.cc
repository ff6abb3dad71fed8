// The elements of Bytes values (byte_array_coding.h): their hash against
// fnv1a64 over the stored form written out from its definition, and every
// way of decoding them against a reading of that form one byte at a time
// and against the general MessagePack decoder, at every length up to a few
// blocks, every offset of the content against the 64-byte blocks, every
// alignment, cut and changed.
#include "byte_array_coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "props.h"
#include "support/bytes.h"
#include "support/stored_bytes.h"
#include "support/bytes_decodings.h"

namespace quillmere {
namespace {

using testing::hex;
using testing::reference_bytes_value;

// The elements alone, from their definition: a byte below 0x80 as itself,
// any other as cc and the byte.
std::string reference_elements(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b >= 0x80) out += '\xcc';
    out += static_cast<char>(b);
  }
  return out;
}

uint64_t reference_fnv(uint64_t hash, std::string_view bytes) {
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= FNV64_PRIME;
  }
  return hash;
}

// `n` bytes of one kind of content, the first `shift` of them 'a', so that
// the content's wide bytes fall at every offset of a block.
Bytes content(size_t n, const std::string& kind, size_t shift, std::mt19937_64& rng) {
  Bytes bytes(n);
  size_t run_left = 0;
  bool run_high = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t r = static_cast<uint8_t>(rng());
    if (kind == "ascii") {
      bytes[i] = r & 0x7f;
    } else if (kind == "high") {
      bytes[i] = r | 0x80;
    } else if (kind == "random") {
      bytes[i] = r;
    } else if (kind == "every value") {
      bytes[i] = static_cast<uint8_t>(i);
    } else if (kind == "pairs") {  // a text byte, then a wide one
      bytes[i] = i % 2 == 0 ? (r & 0x7f) : (r | 0x80);
    } else if (kind == "sparse") {  // text with a wide byte now and then
      bytes[i] = rng() % 23 == 0 ? (r | 0x80) : (r & 0x7f);
    } else {  // "runs": runs of wide and of text bytes, of every length up to 70
      if (run_left == 0) {
        run_left = 1 + rng() % 70;
        run_high = !run_high;
      }
      --run_left;
      bytes[i] = run_high ? (r | 0x80) : (r & 0x7f);
    }
    if (i < shift) bytes[i] = 'a';
  }
  return bytes;
}

const char* const KINDS[] = {"ascii", "high", "random", "every value", "pairs", "sparse", "runs"};

// Every length up to a few blocks, and around later block edges and the
// array header's length classes.
std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 300; ++n) out.push_back(n);
  for (size_t edge : {511, 1023, 4095, 65535}) {
    for (size_t n = edge - 1; n <= edge + 2; ++n) out.push_back(n);
  }
  return out;
}

// ---- Hash ------------------------------------------------------------------------

// The value hash is stored (node_prop_hashes.dat, prop_index.dat): it is
// fnv1a64 over the stored form, whatever the content.
TEST(ByteArrayHash, EqualsFnvOverTheStoredForm) {
  std::mt19937_64 rng(0x4a54);
  std::vector<std::pair<std::string, Bytes>> cases;
  for (int b = 0; b < 256; ++b) {
    for (size_t n : {1, 63, 64, 65, 130}) cases.emplace_back("byte " + std::to_string(b) + " x" + std::to_string(n),
                                                              Bytes(n, static_cast<uint8_t>(b)));
  }
  for (size_t n : lengths()) {
    for (const char* kind : KINDS) {
      for (size_t shift : {0, 1, 7, 63}) {
        cases.emplace_back(std::to_string(n) + " " + kind + " +" + std::to_string(shift), content(n, kind, shift, rng));
      }
    }
  }
  for (const auto& [label, bytes] : cases) {
    const std::string elements = reference_elements(bytes);
    EXPECT_EQ(hash_byte_elements(FNV64_OFFSET_BASIS, bytes.data(), bytes.size()),
              reference_fnv(FNV64_OFFSET_BASIS, elements))
        << label;
    EXPECT_EQ(hash_byte_elements(12345, bytes.data(), bytes.size()), reference_fnv(12345, elements)) << label;
    const PropValue value(bytes);
    const uint64_t expected = reference_fnv(FNV64_OFFSET_BASIS, reference_bytes_value(bytes));
    EXPECT_EQ(value.value_hash(), expected) << label;
    EXPECT_EQ(checked_value_hash(value).value(), expected) << label;
  }
}

// A few hashes written out, as they have been stored since the form was set.
TEST(ByteArrayHash, KnownValues) {
  Bytes stride(1000);
  for (size_t i = 0; i < stride.size(); ++i) stride[i] = static_cast<uint8_t>(i * 37 + 11);
  Bytes letters(10000);
  for (size_t i = 0; i < letters.size(); ++i) letters[i] = static_cast<uint8_t>('a' + i % 26);
  Bytes high(65536);
  for (size_t i = 0; i < high.size(); ++i) high[i] = static_cast<uint8_t>(0x80 | (i % 128));
  Bytes every_value(256);
  for (size_t i = 0; i < every_value.size(); ++i) every_value[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(PropValue(Bytes{}).value_hash(), 0x71c4398bf0b23dcaULL);
  EXPECT_EQ(PropValue(every_value).value_hash(), 0x444efef4edbd833fULL);
  EXPECT_EQ(PropValue(stride).value_hash(), 0x4065aaa7ec667955ULL);
  EXPECT_EQ(PropValue(letters).value_hash(), 0xf20dddbaf0301a29ULL);
  EXPECT_EQ(PropValue(high).value_hash(), 0x95be114278085f3eULL);
}

// ---- Decoding ----------------------------------------------------------------------


struct Decoded {
  bool ok = false;
  Bytes bytes;
  size_t consumed = 0;
  bool operator==(const Decoded&) const = default;
};

// decode_byte_elements on `input` placed at the end of an allocation of
// `align` more bytes, into an output of exactly `count` bytes, so that the
// address sanitizer catches a read past the input or a write past the output.
Decoded decode_exact(std::string_view input, size_t count, size_t align = 0) {
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[align + input.size()]);
  std::memcpy(buffer.get() + align, input.data(), input.size());
  const std::unique_ptr<uint8_t[]> out(new uint8_t[count]);
  const uint8_t* p = buffer.get() + align;
  Decoded d;
  d.ok = decode_byte_elements(p, buffer.get() + align + input.size(), out.get(), count);
  if (d.ok) {
    d.bytes.assign(out.get(), out.get() + count);
    d.consumed = static_cast<size_t>(p - (buffer.get() + align));
  }
  return d;
}

// The form read one byte at a time: `count` elements each a byte below 0x80,
// or cc and a byte from 0x80; anything else refused.
Decoded reference_decode(std::string_view input, size_t count) {
  Decoded d;
  size_t at = 0;
  while (d.bytes.size() < count) {
    if (at == input.size()) return {};
    const auto b = static_cast<uint8_t>(input[at++]);
    if (b < 0x80) {
      d.bytes.push_back(b);
      continue;
    }
    if (b != 0xcc || at == input.size() || static_cast<uint8_t>(input[at]) < 0x80) return {};
    d.bytes.push_back(static_cast<uint8_t>(input[at++]));
  }
  d.ok = true;
  d.consumed = at;
  return d;
}

// decode_value, on a copy of exactly the input's size, gives what the
// general decoder gives: the same value or the same message.
void expect_decoders_agree(const std::string& input, const std::string& label) {
  const std::unique_ptr<char[]> copy(new char[input.size()]);
  std::memcpy(copy.get(), input.data(), input.size());
  const auto direct = decode_value(std::string_view(copy.get(), input.size()));
  const auto general = decode_value_general(input);
  ASSERT_EQ(direct.has_value(), general.has_value()) << label << ": " << hex(input);
  if (!direct) {
    EXPECT_EQ(direct.error().message(), general.error().message()) << label << ": " << hex(input);
  } else {
    EXPECT_TRUE(*direct == *general) << label << ": " << hex(input);
  }
}

// Each way of decoding that the processor has can be chosen, so that the
// tests below run every one of them.
TEST(ByteArrayDecoding, EveryWayThisProcessorHasCanBeChosen) {
  EXPECT_TRUE(use_bytes_decoding(BytesDecoding::Portable));
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  EXPECT_EQ(use_bytes_decoding(BytesDecoding::BitExtract), __builtin_cpu_supports("bmi2") != 0);
  EXPECT_EQ(use_bytes_decoding(BytesDecoding::Compress),
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2"));
#endif
  EXPECT_TRUE(use_bytes_decoding(BytesDecoding::Fastest));
}

// Every length, kind of content and offset of the content against the
// blocks, so that markers fall at every byte of a block and at its last
// (their element opening the next block).
TEST(ByteArrayDecoding, EveryWayDecodesEveryLengthAndOffset) {
  std::mt19937_64 rng(0xb10c);
  testing::for_each_bytes_decoding([&](const std::string& way) {
    for (size_t n : lengths()) {
      for (const char* kind : KINDS) {
        for (size_t shift : {0, 1, 2, 3, 31, 62, 63, 64, 65, 127}) {
          if (shift > n) continue;
          const Bytes bytes = content(n, kind, shift, rng);
          const std::string elements = reference_elements(bytes);
          const Decoded decoded = decode_exact(elements, n);
          const std::string label = way + " " + std::to_string(n) + " " + kind + " +" + std::to_string(shift);
          ASSERT_TRUE(decoded.ok) << label;
          EXPECT_EQ(decoded.consumed, elements.size()) << label;
          EXPECT_TRUE(decoded.bytes == bytes) << label;
        }
      }
    }
    // Wide bytes from every offset of two blocks on, and a lone text byte at
    // every offset among wide ones.
    for (size_t shift = 0; shift < 2 * 64 + 2; ++shift) {
      for (const char* kind : {"high", "pairs"}) {
        const Bytes bytes = content(300, kind, shift, rng);
        const Decoded decoded = decode_exact(reference_elements(bytes), bytes.size());
        ASSERT_TRUE(decoded.ok && decoded.bytes == bytes) << way << " " << kind << " +" << shift;
      }
      Bytes lone(300, 0xcc);
      lone[shift] = 'x';
      const Decoded decoded = decode_exact(reference_elements(lone), lone.size());
      ASSERT_TRUE(decoded.ok && decoded.bytes == lone) << way << " text byte at " << shift;
    }
  });
}

// Input at every alignment, and every byte value at every offset.
TEST(ByteArrayDecoding, EveryWayDecodesAtEveryAlignmentAndEveryByteValue) {
  std::mt19937_64 rng(0xa119);
  testing::for_each_bytes_decoding([&](const std::string& way) {
    for (size_t align = 0; align < 64; ++align) {
      for (size_t n : {64, 65, 127, 128, 200, 300}) {
        const Bytes bytes = content(n, "random", 0, rng);
        const Decoded decoded = decode_exact(reference_elements(bytes), n, align);
        ASSERT_TRUE(decoded.ok && decoded.bytes == bytes) << way << " " << n << " at alignment " << align;
      }
    }
    for (size_t start = 0; start < 256; ++start) {
      Bytes bytes(300);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(start + i);
      const Decoded decoded = decode_exact(reference_elements(bytes), bytes.size());
      ASSERT_TRUE(decoded.ok && decoded.bytes == bytes) << way << " from " << start;
    }
  });
}

// Input cut at every length ends before the last element: refused, with
// nothing read past the end, and decode_value reports what the general
// decoder reports.
TEST(ByteArrayDecoding, EveryWayRefusesCutInput) {
  std::mt19937_64 rng(0xc07);
  testing::for_each_bytes_decoding([&](const std::string& way) {
    for (size_t n : {64, 65, 100, 200, 300}) {
      for (const char* kind : {"high", "random", "pairs", "runs"}) {
        const Bytes bytes = content(n, kind, 0, rng);
        const std::string elements = reference_elements(bytes);
        const std::string value = reference_bytes_value(bytes);
        const std::string label = way + " " + std::to_string(n) + " " + kind;
        for (size_t cut = 0; cut < elements.size(); ++cut) {
          ASSERT_FALSE(decode_exact(elements.substr(0, cut), n).ok) << label << " cut at " << cut;
          expect_decoders_agree(value.substr(0, value.size() - elements.size() + cut),
                                label + " cut at " + std::to_string(cut));
        }
      }
    }
  });
}

// A valid form changed at every position, in every way that breaks it or
// shifts its elements: each way of decoding takes exactly what the byte at a
// time reading takes, and decode_value gives what the general decoder gives.
TEST(ByteArrayDecoding, EveryWayReadsChangedFormsLikeTheReference) {
  std::mt19937_64 rng(0x7e57);
  testing::for_each_bytes_decoding([&](const std::string& way) {
    for (size_t n : {70, 130, 200}) {
      for (const char* kind : {"random", "high", "pairs", "runs"}) {
        const Bytes bytes = content(n, kind, 0, rng);
        const std::string elements = reference_elements(bytes);
        const std::string header = reference_bytes_value(bytes).substr(0, 10);  // the tag and an array16 header
        std::vector<std::pair<std::string, std::string>> changes;
        for (size_t at = 0; at < elements.size(); ++at) {
          const std::string where = " at " + std::to_string(at);
          for (char replacement : {'\x00', '\x7f', '\x80', '\xcb', '\xcc', '\xcd', '\xff'}) {
            std::string changed = elements;
            changed[at] = replacement;
            changes.emplace_back(changed, where + " = " + hex(std::string(1, replacement)));
          }
          changes.emplace_back(std::string(elements).erase(at, 1), where + " removed");
          changes.emplace_back(std::string(elements).insert(at, 1, '\xcc'), where + " cc inserted");
          changes.emplace_back(std::string(elements).insert(at, 1, '\x80'), where + " 80 inserted");
        }
        for (const auto& [changed, change] : changes) {
          const std::string label = way + " " + std::to_string(n) + " " + kind + change;
          ASSERT_EQ(decode_exact(changed, n), reference_decode(changed, n)) << label;
          expect_decoders_agree(header + changed, label);
        }
      }
    }
  });
}

}  // namespace
}  // namespace quillmere
