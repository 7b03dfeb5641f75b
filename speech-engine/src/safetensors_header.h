// The safetensors format: its element kinds, its header (an 8-byte little-endian length N, then N
// bytes of JSON naming every tensor with its dtype, shape and byte range in the data section) and
// the exact widening of its 16-bit float kinds.
//
// Two readings of the header exist. The lenient one is the engine's own reader's: entries need a
// string dtype, a shape of non-negative integers and two non-negative data offsets, and nothing is
// checked against the data. The strict one validates a checkpoint before it is mapped: a known
// dtype, exactly two offsets, tensors that tile the data section without gap or overlap, byte
// counts that match their shapes, and nothing after the last tensor.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts::weights {

// Headers longer than this are refused: the format's own limit.
inline constexpr std::uint64_t kMaxHeaderLength = 100'000'000;

// The format's element kinds, in the format's order (the writer's canonical layout sorts by it).
enum class Dtype {
  BOOL,
  U8,
  I8,
  F8_E5M2,
  F8_E4M3,
  I16,
  U16,
  F16,
  BF16,
  I32,
  U32,
  F32,
  F64,
  I64,
  U64
};

std::optional<Dtype> parse_dtype(std::string_view name);
std::string_view dtype_name(Dtype dtype);
std::size_t dtype_size(Dtype dtype);

// One header entry.
struct TensorInfo {
  std::string dtype;  // as the header spells it
  std::vector<std::size_t> shape;
  std::pair<std::uint64_t, std::uint64_t> data_offsets;  // [begin, end) within the data section

  bool operator==(const TensorInfo&) const = default;
};

using TensorTable = std::map<std::string, TensorInfo, std::less<>>;

// Reads a header the lenient way. A header that is not one JSON object (blanks around it allowed)
// fails with "{path} is not a safetensors file" over the parser's error; an entry without a string
// dtype, an unsigned shape or two unsigned offsets with "bad entry {name} in {path}". The
// "__metadata__" entry is skipped whatever it holds; a repeated name keeps its later value.
errors::Result<TensorTable> parse_header(std::string_view json, std::string_view path);

// A checkpoint's tensor, validated.
struct ValidatedTensor {
  std::string name;
  Dtype dtype;
  std::vector<std::size_t> shape;
  std::uint64_t begin;  // within the data section
  std::uint64_t end;
};

// Validates a whole file held in memory (`file` is all of its bytes) the strict way and returns
// its tensors with the offset of its data section.
struct ValidatedHeader {
  std::vector<ValidatedTensor> tensors;
  std::uint64_t data_start;
};
errors::Result<ValidatedHeader> validate_file(std::string_view file);

// IEEE half precision to single precision, exactly; a NaN keeps its sign and payload and is quiet.
constexpr float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  if (exponent == 0x1f) {
    const std::uint32_t quiet = mantissa != 0 ? 0x400000u : 0u;
    return std::bit_cast<float>(sign | 0x7f800000u | quiet | mantissa << 13);
  }
  if (exponent != 0) return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal half: every one is a normal single once its leading one moves to bit 10.
  const int shift = std::countl_zero(mantissa) - 21;
  mantissa = (mantissa << shift) & 0x3ffu;
  return std::bit_cast<float>(sign | static_cast<std::uint32_t>(113 - shift) << 23 |
                              mantissa << 13);
}

// bfloat16 is the upper half of a single: exact by construction.
constexpr float bf16_to_f32(std::uint16_t b) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16);
}

// Little-endian loads from possibly unaligned bytes.
inline std::uint16_t load_le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_le64(const unsigned char* p) {
  return std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
}

}  // namespace fenwyn_tts::weights
