/*
 * Exercises the safetensors code from the bottom up: float widening, header parsing, range reads,
 * strict validation, the writer, and finally loading checkpoints under the model's tensor names.
 * Many inputs are built byte by byte, so a case can state a wrong length or offset that the writer
 * has no way to express. Two readings of the format are kept apart: parse_header and
 * SafetensorsFile let odd entries through until their data is read, while validate_file demands a
 * gapless layout, and its messages reappear inside load's errors. Many error texts are compared
 * literally, so rewording a message in the library breaks tests here.
 */
#include "weights.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "file_references.h"
#include "safetensors_header.h"
#include "safetensors_writer.h"
#include "tensor/tensor.h"
#include "test_env.h"

namespace fenwyn_tts::weights {
namespace {

namespace fs = std::filesystem;
using hub::testing::TempDir;
using hub::testing::write_file;
using testing::references_to;

// Byte i takes bits 8*i to 8*i+7 and the cast keeps the low eight, so the result is little-endian
// on any host: 258 gives 02 01 and then six zeros.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A file of the given header (its length announced truthfully unless `announced` says otherwise)
// followed by `data`.
std::string file_bytes(std::string_view header, std::string_view data = {},
                       std::optional<std::uint64_t> announced = std::nullopt) {
  // The announced length is written as given, even when it contradicts the header:
  // file_bytes("{}", "", 3) makes a 10-byte file whose header claims to end at byte 11.
  return le64(announced.value_or(header.size())) + std::string(header) + std::string(data);
}

// ---- Widening ---------------------------------------------------------------------------------

// Decodes a 16-bit float of the given layout by its definition, in double arithmetic.
double by_definition(std::uint16_t v, int exponent_bits) {
  // The sign takes one bit and the exponent and mantissa share the other 15: 5 exponent bits leave
  // 10 for the mantissa, with a bias of 15, and 8 leave 7, with a bias of 127.
  const int mantissa_bits = 15 - exponent_bits;
  const int bias = (1 << (exponent_bits - 1)) - 1;
  const int sign = v >> 15 ? -1 : 1;
  const int exponent = (v >> mantissa_bits) & ((1 << exponent_bits) - 1);
  const int mantissa = v & ((1 << mantissa_bits) - 1);
  // Subnormals have no implicit leading one and use the exponent of the smallest normal number.
  // For a half, mantissa 1 gives 2^(1 - 15 - 10) = 2^-24. Zero also takes this path.
  if (exponent == 0) return sign * std::ldexp(mantissa, 1 - bias - mantissa_bits);
  // An exponent of all ones means infinity or NaN. The NaN returned carries neither the sign nor
  // the payload of v, so the caller has to check those on the bits.
  if (exponent == (1 << exponent_bits) - 1) {
    return mantissa == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  }
  // The implicit leading one is added as an integer above the mantissa, and the scale is lowered
  // by mantissa_bits to make up for it. Half 0x3c00 has exponent 15 and mantissa 0, so it gives
  // 1024 * 2^(15 - 15 - 10) = 1.0.
  return sign * std::ldexp((1 << mantissa_bits) + mantissa, exponent - bias - mantissa_bits);
}

// There are just 65536 patterns per format, so the test runs through them all. A double holds each
// 16-bit value exactly, and so does a float, which is why the comparison is for equality and not
// within a tolerance.
TEST(Widening, EveryHalfAndBfloatPatternWidensExactly) {
  struct Format {
    const char* name;
    float (*widen)(std::uint16_t);
    int exponent_bits;
  };
  const Format formats[] = {{"F16", [](std::uint16_t h) { return f16_to_f32(h); }, 5},
                            {"BF16", [](std::uint16_t b) { return bf16_to_f32(b); }, 8}};
  for (const Format& f : formats) {
    // The counter is wider than the pattern because a 16-bit one would wrap from 65535 back to 0
    // and the loop would not end.
    for (std::uint32_t i = 0; i < 65536; ++i) {
      const auto v = static_cast<std::uint16_t>(i);
      const float got = f.widen(v);
      const double want = by_definition(v, f.exponent_bits);
      // The sign is checked on its own because 0.0 == -0.0 would hide a lost sign. This also
      // covers NaNs, whose sign no comparison of values can show.
      ASSERT_EQ(std::signbit(got), (v & 0x8000) != 0) << f.name << std::hex << " " << i;
      if (!std::isnan(want)) {
        ASSERT_EQ(static_cast<double>(got), want) << f.name << std::hex << " " << i;
        continue;
      }
      ASSERT_TRUE(std::isnan(got)) << f.name << std::hex << " " << i;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(got);
      // NaNs are compared as bits, and the two formats differ. A bfloat16 is the upper half of a
      // float, so widening is a plain shift: 0x3f80 becomes 0x3f800000, which is 1.0.
      if (f.exponent_bits == 8) {
        ASSERT_EQ(bits, i << 16) << std::hex << i;  // bfloat16 NaNs keep every bit
      } else {
        // Half NaNs keep their payload and become quiet.
        ASSERT_EQ((bits >> 13) & 0x3ff, (v & 0x3ffu) | 0x200u) << std::hex << i;
        // A float has 13 more mantissa bits than a half, so the payload moves up by 13 and the
        // bits beneath it stay zero. The signalling half 0x7c01 becomes 0x7fc02000: payload 1 with
        // the quiet bit 0x200 set, shifted into place.
        ASSERT_EQ(bits & 0x1fff, 0u) << std::hex << i;
      }
    }
  }
}

// ---- The own reader's header --------------------------------------------------------------------

TEST(ParseHeader, AcceptedHeaders) {
  struct Case {
    std::string_view json;
    // The whole table is compared, so an extra entry, such as one for __metadata__, fails a case
    // just as a wrong entry does.
    TensorTable expected;
  };
  const TensorInfo a{"F32", {2}, {0, 8}};
  const Case cases[] = {
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", {{"a", a}}},
      {R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       {{"a", a}}},
      {R"({"__metadata__":[1,{"x":null}],"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       {{"a", a}}},
      {R"({"__metadata__":7})", {}},
      {R"({})", {}},
      {" \t\r\n{} \t\r\n", {}},
      // A third offset is ignored, whatever it is.
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,[9]]}})", {{"a", a}}},
      // Other keys of an entry are ignored.
      {R"({"a":{"x":{"y":[]},"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", {{"a", a}}},
      // A repeated name keeps the later value, even when the earlier one was malformed.
      {R"({"a":1,"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", {{"a", a}}},
      {R"({"a":{"dtype":"I64","shape":[],"data_offsets":[5,5]},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       {{"a", a}}},
      // So does a repeated key inside an entry.
      {R"({"a":{"dtype":1,"dtype":"F32","shape":[-1],"shape":[2],"data_offsets":[0,8]}})",
       {{"a", a}}},
      // Nothing is checked against the data: unknown dtypes, offsets that end before they begin.
      {R"({"q":{"dtype":"Q4","shape":[0,18446744073709551615],"data_offsets":[9,3]}})",
       {{"q", TensorInfo{"Q4", {0, 18446744073709551615ULL}, {9, 3}}}}},
      {R"({"z":{"dtype":"F32","shape":[-0],"data_offsets":[0,0]}})",
       {{"z", TensorInfo{"F32", {0}, {0, 0}}}}},
  };
  for (const Case& c : cases) {
    auto got = parse_header(c.json, "f.safetensors");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. The other tests rely on this too.
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(ParseHeader, RefusedHeaders) {
  struct Case {
    std::string_view json;
    std::string_view message;  // the outermost message
  };
  // Refusals fall into two groups. Text that is not one valid JSON object gets this message, while
  // valid JSON with an unusable entry gets the one naming that entry. Numbers must be written as
  // integers, so 2.0 is refused although it is whole, and 18446744073709551616 is refused for
  // being one more than 64 bits can hold.
  const std::string_view not_st = "f.safetensors is not a safetensors file";
  const std::string_view bad_a = "bad entry a in f.safetensors";
  const Case cases[] = {
      {"", not_st},
      {"x", not_st},
      {"[]", not_st},
      {"\"text\"", not_st},
      {"{} x", not_st},
      {"{}{}", not_st},
      {"\xEF\xBB\xBF{}", not_st},
      {R"({"a":)", not_st},
      {"{\"\xff\":1}", not_st},
      // A JSON error anywhere wins over a malformed entry before it.
      {R"({"a":1,"b":)", not_st},
      {R"({"a":1})", bad_a},
      {R"({"a":[]})", bad_a},
      {R"({"a":{"shape":[2],"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2]}})", bad_a},
      {R"({"a":{"dtype":4,"shape":[2],"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[[2]],"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":2,"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[-1,8]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8.5]}})", bad_a},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":{"0":0,"1":8}}})", bad_a},
      // A malformed later value replaces a good earlier one.
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"a":null})", bad_a},
  };
  for (const Case& c : cases) {
    auto got = parse_header(c.json, "f.safetensors");
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.message) << c.json;
  }
}

TEST(ParseHeader, JsonErrorsNameLineAndColumn) {
  // The second line holds two blanks, the quoted name in columns 3 to 5, the colon in 6 and a
  // blank in 7, so the stray brace stands in column 8.
  auto got = parse_header("{\n  \"a\": }", "f.safetensors");
  ASSERT_FALSE(got.has_value());
  // Two levels are expected: the outer message about the file and, as the root, the parser's own
  // message with the position.
  ASSERT_EQ(got.error().depth(), 2u);
  EXPECT_NE(got.error().root_message().find("line 2, column 8"), std::string::npos)
      << got.error().root_message();
}

// A parser that calls itself for each level could run out of stack at this depth, and that would
// end the whole test program instead of failing one test.
TEST(ParseHeader, DeepNestingIsAnErrorOrIgnoredNotACrash) {
  const std::string deep =
      "{\"__metadata__\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The brackets balance and the value under __metadata__ is ignored whatever its form, so the
  // depth alone must not cause a refusal.
  EXPECT_TRUE(parse_header(deep, "f").has_value());
  // Here the brackets are never closed, so the text is broken JSON and must come back as an
  // ordinary error.
  const std::string unclosed = "{\"a\":" + std::string(200000, '[');
  EXPECT_FALSE(parse_header(unclosed, "f").has_value());
}

// ---- SafetensorsFile ---------------------------------------------------------------------------

TEST(SafetensorsFile, OpenFailures) {
  TempDir dir;
  struct Case {
    std::string name;
    // An empty string still writes a file of zero bytes, which is a different case from having no
    // value.
    std::optional<std::string> bytes;  // absent: no such file
    std::string error;
  };
  const std::string missing = (dir / "missing.safetensors").string();
  // The two oversized cases hold just ten bytes each, so the limit has to be checked before the
  // header is read; otherwise the short read would be reported instead. The "limit" case lies one
  // byte above the largest length allowed. The "short" bytes need an explicit count, because a C
  // string would end at its first zero.
  const Case cases[] = {
      {"missing.safetensors", std::nullopt,
       "cannot open " + missing + ": No such file or directory (os error 2)"},
      {"empty", "", "failed to fill whole buffer"},
      {"short", std::string("\x02\0\0", 3), "failed to fill whole buffer"},
      {"header past end", file_bytes("{}", "", 3), "failed to fill whole buffer"},
      // A length near 2^63 that a naive reader would try to allocate.
      {"huge length", file_bytes("{}", "", 1ULL << 62),
       "the header of " + (dir / "huge length").string() +
           " is 4611686018427387904 bytes long, more than the 100000000 allowed"},
      {"limit", file_bytes("{}", "", 100'000'001),
       "the header of " + (dir / "limit").string() +
           " is 100000001 bytes long, more than the 100000000 allowed"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    if (c.bytes) write_file(path, *c.bytes);
    auto got = SafetensorsFile::open(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
  auto eof = SafetensorsFile::open(write_file(dir / "eof", "\x01"));
  ASSERT_FALSE(eof.has_value());
  // The failure also carries a kind, so code can tell a truncated file from other errors without
  // matching the text.
  EXPECT_EQ(eof.error().io_kind(), errors::IoKind::UnexpectedEof);
}

TEST(SafetensorsFile, ReadsEveryKindAndIgnoresSpareBytes) {
  TempDir dir;
  // Data at odd offsets, so no read may assume alignment.
  const std::string header = R"({"pad":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                             R"("h":{"dtype":"F16","shape":[2],"data_offsets":[1,5]},)"
                             R"("b":{"dtype":"BF16","shape":[1],"data_offsets":[5,7]},)"
                             R"("f":{"dtype":"F32","shape":[2],"data_offsets":[7,17]},)"
                             R"("i32":{"dtype":"I32","shape":[2],"data_offsets":[17,25]},)"
                             R"("i64":{"dtype":"I64","shape":[1],"data_offsets":[25,33]},)"
                             R"("__metadata__":{"k":"v"}})";
  // The pieces must follow the order of the offsets above: 1 + 4 + 2 + 10 + 8 + 8 = 33 bytes,
  // which is where i64 ends. The single pad byte in front is what shifts the others to odd
  // offsets.
  std::string data;
  data += '\x7f';
  // The count is passed because these literals contain zero bytes, at which a plain C string would
  // stop. Values are little-endian, so 00 3c reads as 0x3c00 and 00 c0 as 0xc000.
  data += std::string("\x00\x3c\x00\xc0", 4);                           // F16 1.0, -2.0
  data += std::string("\x80\x3f", 2);                                   // BF16 1.0
  data += std::string("\x00\x00\x80\x3f\x00\x00\x00\x41\xaa\xbb", 10);  // 1.0, 8.0, 2 spare
  data += std::string("\xff\xff\xff\xff\x05\x00\x00\x00", 8);           // -1, 5
  data += std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8);           // -2
  const fs::path path = write_file(dir / "kinds.safetensors", file_bytes(header, data));

  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  // The data begins after the 8-byte length field and the header, and the offsets in the header
  // count from there, not from the start of the file.
  EXPECT_EQ(file->data_start(), 8 + header.size());
  EXPECT_EQ(file->tensors().size(), 6u);
  // __metadata__ shares the JSON object with the tensors but is not one of them, so it is neither
  // counted nor found.
  EXPECT_EQ(file->find("__metadata__"), nullptr);

  const auto h = file->read_f32("h");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->values, (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(h->shape, (std::vector<std::size_t>{2}));
  EXPECT_EQ(file->read_f32("b")->values, (std::vector<float>{1.0f}));
  const auto f = file->read_f32("f");
  // The range holds 10 bytes, but a float needs 4, so 10 / 4 leaves two values and the last two
  // bytes are dropped without an error.
  EXPECT_EQ(f->values, (std::vector<float>{1.0f, 8.0f}));  // 10 bytes: two values
  // 32-bit integers are widened with their sign: ff ff ff ff must give -1 and not 4294967295.
  EXPECT_EQ(*file->read_i64("i32"), (std::vector<std::int64_t>{-1, 5}));
  EXPECT_EQ(*file->read_i64("i64"), (std::vector<std::int64_t>{-2}));
  // read_bytes takes a begin and an end within the data section, so byte 0 is the pad byte and not
  // the first byte of the length field.
  EXPECT_EQ(*file->read_bytes(0, 1), (std::vector<unsigned char>{0x7f}));
  // A range that ends where it begins succeeds with no bytes.
  EXPECT_EQ(file->read_bytes(3, 3)->size(), 0u);

  // A read that works unexpectedly yields "(ok)", so the comparisons below fail with a readable
  // text instead of asking a successful result for its error.
  const auto f32_error = [&](std::string_view name) {
    auto r = file->read_f32(name);
    return r ? std::string("(ok)") : r.error().to_string();
  };
  const auto i64_error = [&](std::string_view name) {
    auto r = file->read_i64(name);
    return r ? std::string("(ok)") : r.error().to_string();
  };
  EXPECT_EQ(f32_error("nope"), "no tensor nope");
  EXPECT_EQ(i64_error("nope"), "no tensor nope");
  // Floats and integers are not converted into each other. A wrong kind is an error that names the
  // dtype found, and i64_error below checks the other direction.
  EXPECT_EQ(f32_error("i64"), "unsupported dtype I64, expected a float");
  EXPECT_EQ(f32_error("pad"), "unsupported dtype U8, expected a float");
  EXPECT_EQ(i64_error("f"), "tensor f has dtype F32, expected an integer");
}

TEST(SafetensorsFile, RangesOutsideTheDataAreErrorsBeforeAnyAllocation) {
  TempDir dir;
  // In "far" the offsets are 2^64 - 5 and 2^64 - 1. Their difference is a plausible 4 bytes, but
  // adding the start of the data would wrap round to a place inside the file. "huge" asks for 2^63
  // - 1 bytes, which must not be allocated before the range is compared with the data.
  const std::string header =
      R"({"back":{"dtype":"F32","shape":[1],"data_offsets":[8,4]},)"
      R"("past":{"dtype":"F32","shape":[1],"data_offsets":[0,12]},)"
      R"("far":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551611,18446744073709551615]},)"
      R"("huge":{"dtype":"I64","shape":[1],"data_offsets":[0,9223372036854775807]}})";
  const fs::path path = write_file(dir / "ranges", file_bytes(header, std::string(8, '\0')));
  auto file = SafetensorsFile::open(path);
  // Opening succeeds although no range fits the 8 bytes of data, because offsets are checked when
  // a tensor is read. One bad entry therefore does not block the others.
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto back = file->read_f32("back");
  ASSERT_FALSE(back.has_value());
  // A reversed range gets its own message, since 4 - 8 in unsigned arithmetic would look like an
  // enormous length and not like a mistake in the header.
  EXPECT_EQ(back.error().to_string(), "tensor back in " + path.string() +
                                          " has data offsets [8, 4] that end before they begin");
  for (std::string_view name : {"past", "far"}) {
    auto r = file->read_f32(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer") << name;
  }
  auto huge = file->read_i64("huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "failed to fill whole buffer");
  EXPECT_FALSE(file->read_bytes(5, 4).has_value());
  EXPECT_FALSE(file->read_bytes(0, UINT64_MAX).has_value());
  // This range is empty, like read_bytes(3, 3) in the test above, but it begins past the data and
  // so is still refused.
  EXPECT_FALSE(file->read_bytes(UINT64_MAX, UINT64_MAX).has_value());
  // The end is exclusive: 8 is just past the last byte and is accepted, while 9 is the first end
  // that fails.
  EXPECT_TRUE(file->read_bytes(0, 8).has_value());
  EXPECT_FALSE(file->read_bytes(0, 9).has_value());
}

TEST(SafetensorsFile, ReadsOpenTheFileAgain) {
  TempDir dir;
  const fs::path path = dir / "again";
  write_file(path, file_bytes(R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
                              std::string(8, '\x01')));
  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value());
  // On Unix an open descriptor would keep a removed file readable. The read below must report
  // NotFound, which shows that the file is opened by path for the read and not held open since
  // open().
  fs::remove(path);
  auto r = file->read_i64("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), errors::IoKind::NotFound);
}

// ---- Strict validation of checkpoints ---------------------------------------------------------

TEST(ValidateFile, Table) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: valid
  };
  // Entries built from this text need 2 * 4 = 8 bytes, so a case can vary the offsets alone to
  // produce a gap, an overlap or a wrong size.
  const std::string f32x2 = R"("dtype":"F32","shape":[2])";
  const auto entry = [&](std::string_view n, std::uint64_t b, std::uint64_t e) {
    // Doubled braces stand for literal ones in the format, so entry("a", 0, 8) gives
    // "a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}.
    return fmt::format(R"("{}":{{{},"data_offsets":[{},{}]}})", n, f32x2, b, e);
  };
  const std::string two = "{" + entry("a", 0, 8) + "," + entry("b", 8, 16) + "}";
  // Several inputs that parse_header takes are refused here, such as a leading blank, a third
  // offset and metadata that is not a map of texts. Offsets are checked against the end of the
  // tensor before: after [0, 8], a start at 9 is a gap and one at 4 an overlap. In "shape
  // overflow" the product 2^32 * 2^32 would wrap to 0 and match the empty range [0, 0], so the
  // overflow itself has to be detected.
  const Case cases[] = {
      {"two tensors", file_bytes(two, std::string(16, '\0')), ""},
      {"listed out of order",
       file_bytes("{" + entry("b", 8, 16) + "," + entry("a", 0, 8) + "}", std::string(16, '\0')),
       ""},
      {"padded with blanks", file_bytes(two + "   ", std::string(16, '\0')), ""},
      {"no tensors", file_bytes("{}"), ""},
      {"empty tensors share offsets",
       file_bytes(R"({"e":{"dtype":"F32","shape":[0],"data_offsets":[0,0]},)"
                  R"("f":{"dtype":"I64","shape":[3,0],"data_offsets":[0,0]}})"),
       ""},
      {"string metadata", file_bytes(R"({"__metadata__":{"a":"b"}})"), ""},
      {"null metadata", file_bytes(R"({"__metadata__":null})"), ""},
      {"scalar",
       file_bytes(R"({"s":{"dtype":"F64","shape":[],"data_offsets":[0,8]}})", std::string(8, '\0')),
       ""},
      {"too short", std::string("\x02\0\0\0", 4),
       "the file is 4 bytes long, too short for a safetensors header"},
      {"too large", file_bytes("{}", "", 100'000'001),
       "the header is 100000001 bytes long, more than the 100000000 allowed"},
      {"past the end", file_bytes("{}", "", 3),
       "the header length 3 runs past the end of the file (10 bytes)"},
      {"byte-order mark", file_bytes("\xEF\xBB\xBF{}"), "the header does not start with '{'"},
      {"leading blank", file_bytes(" {}"), "the header does not start with '{'"},
      {"not json", file_bytes("{x}"), "invalid header: "},
      {"trailing text", file_bytes("{}x"), "invalid header: "},
      {"number metadata", file_bytes(R"({"__metadata__":1})"),
       "invalid header: __metadata__ must map names to texts"},
      {"nested metadata", file_bytes(R"({"__metadata__":{"a":{"b":"c"}}})"),
       "invalid header: __metadata__ must map names to texts"},
      {"three offsets",
       file_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8,8]}})",
                  std::string(8, '\0')),
       "bad entry a"},
      {"negative shape",
       file_bytes(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})",
                  std::string(8, '\0')),
       "bad entry a"},
      {"unknown dtype",
       file_bytes(R"({"a":{"dtype":"f32","shape":[2],"data_offsets":[0,8]}})",
                  std::string(8, '\0')),
       "tensor a has an unknown dtype f32"},
      {"gap",
       file_bytes("{" + entry("a", 0, 8) + "," + entry("b", 9, 17) + "}", std::string(17, '\0')),
       "tensor b starts at data offset 9, expected 8 (a gap)"},
      {"overlap",
       file_bytes("{" + entry("a", 0, 8) + "," + entry("b", 4, 12) + "}", std::string(12, '\0')),
       "tensor b starts at data offset 4, expected 8 (an overlap)"},
      {"not from zero", file_bytes("{" + entry("a", 4, 12) + "}", std::string(12, '\0')),
       "tensor a starts at data offset 4, expected 0 (a gap)"},
      {"ends before it begins",
       file_bytes("{" + entry("a", 0, 8) + "," + entry("b", 8, 0) + "}", std::string(8, '\0')),
       "tensor b has data offsets [8, 0] that end before they begin"},
      {"size mismatch", file_bytes("{" + entry("a", 0, 12) + "}", std::string(12, '\0')),
       "tensor a holds 12 bytes, but its dtype F32 and shape need 8"},
      {"shape overflow",
       file_bytes(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})"),
       "the shape of tensor a is too large"},
      {"trailing bytes", file_bytes(two, std::string(17, '\0')),
       "the data section is 17 bytes long, but its tensors end at 16"},
      {"data too short", file_bytes(two, std::string(15, '\0')),
       "the data section is 15 bytes long, but its tensors end at 16"},
  };
  for (const Case& c : cases) {
    auto got = validate_file(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // A prefix is compared because the "invalid header: " cases go on with the JSON parser's own
      // words.
      EXPECT_TRUE(got.error().to_string().starts_with(c.error))
          << c.name << ": " << got.error().to_string();
    }
  }
}

TEST(ValidateFile, ReportsTensorsWithTheirRanges) {
  // w is listed first although its data lies after that of i, so its range must come from its own
  // entry and not from its place in the header.
  const std::string header = R"({"w":{"dtype":"BF16","shape":[2,2],"data_offsets":[8,16]},)"
                             R"("i":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})";
  auto got = validate_file(file_bytes(header, std::string(16, '\0')));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->data_start, 8 + header.size());
  ASSERT_EQ(got->tensors.size(), 2u);
  // The order of the tensors in the result is left open, so w is looked up by name.
  const ValidatedTensor& w = got->tensors[0].name == "w" ? got->tensors[0] : got->tensors[1];
  EXPECT_EQ(w.dtype, Dtype::BF16);
  EXPECT_EQ(w.shape, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(w.begin, 8u);
  EXPECT_EQ(w.end, 16u);
}

// ---- Writer -----------------------------------------------------------------------------------

TEST(SafetensorsWriter, CanonicalLayout) {
  // Tensors are added in an order that differs from the one expected. I64 comes before F32, and
  // names are sorted by byte value within a dtype, which puts B before z. With the 8-byte values
  // first, both kinds fall on multiples of their own size without any gaps.
  SafetensorsWriter w;
  w.add_f32("b", {2}, {1.0f, 2.0f});
  w.add_f32("a", {1}, {3.0f});
  w.add_i64("z", {1}, {7});
  w.add_i64("B", {}, {-1});
  const std::string json = R"({"B":{"dtype":"I64","shape":[],"data_offsets":[0,8]},)"
                           R"("z":{"dtype":"I64","shape":[1],"data_offsets":[8,16]},)"
                           R"("a":{"dtype":"F32","shape":[1],"data_offsets":[16,20]},)"
                           R"("b":{"dtype":"F32","shape":[2],"data_offsets":[20,28]}})";
  // The outer remainder turns a padding of 8 into none: a length of 13 gets 8 - 5 = 3 blanks, and
  // a length of 16 gets 8 % 8 = 0. The announced header length includes these blanks.
  const std::string padded = json + std::string((8 - json.size() % 8) % 8, ' ');
  auto header = w.header();
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_EQ(*header, padded);
  EXPECT_EQ(header->size() % 8, 0u);

  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.has_value());
  std::string data;
  // The data follows the sorted layout and not the order of the add calls: -1, 7, 3.0, then 1.0
  // and 2.0.
  data += std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  data += std::string("\x07\0\0\0\0\0\0\0", 8);
  data += std::string("\0\0\x40\x40", 4);
  data += std::string("\0\0\x80\x3f\0\0\0\x40", 8);
  const std::string expected = file_bytes(padded, data);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
  EXPECT_TRUE(validate_file(expected).has_value());
}

TEST(SafetensorsWriter, MetadataComesFirstAndAHeaderOfWholeWordsGetsNoPadding) {
  SafetensorsWriter w;
  w.add_metadata("format", "pt");
  EXPECT_EQ(*w.header(), R"({"__metadata__":{"format":"pt"}})");  // 32 bytes: no padding
  // The header is asked for again after another tensor is added, so it must reflect the current
  // contents and not an earlier result. A tensor with a zero dimension holds no data and gets the
  // empty range [0, 0].
  w.add_f32("x", {0}, {});
  const std::string json =
      R"({"__metadata__":{"format":"pt"},"x":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})";
  EXPECT_EQ(*w.header(), json + std::string((8 - json.size() % 8) % 8, ' '));
}

TEST(SafetensorsWriter, RoundTripThroughTheReader) {
  TempDir dir;
  SafetensorsWriter w;
  std::vector<float> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 3.0f;
  // Negative zero and infinity replace two ordinary values, as they are easily lost when a number
  // passes through anything but its bits.
  values[3] = -0.0f;
  values[4] = std::numeric_limits<float>::infinity();
  w.add_f32("layers.10.w", {10, 100}, values);
  w.add_f32("layers.2.w", {1}, {5.0f});
  w.add_i64("offset", {2}, {INT64_MIN, INT64_MAX});
  // The quotes must be escaped in the JSON and the last letter is not ASCII. If either were
  // written wrongly, the validation at the end of the test would reject the header.
  w.add_metadata("note", "\"quoted\" \u00e9");
  const fs::path path = dir / "round.safetensors";
  ASSERT_TRUE(w.write(path).has_value());

  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  const auto big = file->read_f32("layers.10.w");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->shape, (std::vector<std::size_t>{10, 100}));
  ASSERT_EQ(big->values.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Bits are compared because == would accept 0.0 in place of -0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(big->values[i]),
              std::bit_cast<std::uint32_t>(values[i]));
  }
  EXPECT_EQ(*file->read_i64("offset"), (std::vector<std::int64_t>{INT64_MIN, INT64_MAX}));
  // validate_file takes the bytes of a whole file, so the file is read back here. It applies
  // stricter rules than the reader used above.
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(validate_file(all).has_value());
  // A data section that starts on a multiple of 8 is what lets load serve F32 tensors straight
  // from the mapped file, as a test further down relies on.
  EXPECT_EQ(file->data_start() % 8, 0u);
}

TEST(SafetensorsWriter, Refusals) {
  TempDir dir;
  struct Case {
    std::string name;
    SafetensorsWriter writer;
    std::string error;
  };
  // The cases are pushed one at a time so that the writers can be moved in; a braced list would
  // copy its elements.
  std::vector<Case> cases;
  {
    SafetensorsWriter w;
    // Five values are given where 2 * 3 = 6 are needed. The error is expected from write, not from
    // the add call.
    w.add_f32("a", {2, 3}, {1, 2, 3, 4, 5});
    cases.push_back({"count", std::move(w), "tensor a has 5 values, but its shape [2, 3] holds 6"});
  }
  {
    SafetensorsWriter w;
    w.add_f32("a", {1}, {1});
    // The same name is refused even for a different dtype, because names are the keys of the
    // header object and a reader would keep just one of the two.
    w.add_i64("a", {1}, {1});
    cases.push_back({"twice", std::move(w), "tensor a is added twice"});
  }
  {
    SafetensorsWriter w;
    w.add_f32("__metadata__", {1}, {1});
    cases.push_back({"reserved", std::move(w), "a tensor cannot be named __metadata__"});
  }
  {
    SafetensorsWriter w;
    w.add_f32("\xff", {1}, {1});
    // The invalid byte appears in the message as an escape, so the error text itself stays
    // printable.
    cases.push_back({"utf8", std::move(w), "tensor name \"\\xff\" is not valid UTF-8"});
  }
  {
    SafetensorsWriter w;
    // SIZE_MAX * 2 does not fit in a size_t, so the multiplication must be checked before the
    // product is compared with the number of values.
    w.add_f32("a", {SIZE_MAX, 2}, {});
    cases.push_back(
        {"overflow", std::move(w), "the shape [18446744073709551615, 2] of tensor a is too large"});
  }
  for (Case& c : cases) {
    const fs::path path = dir / c.name;
    auto status = c.writer.write(path);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().to_string(), "cannot write " + path.string() + ": " + c.error);
    // The checks must come before the file is created, or a refused write would leave an empty or
    // partial file behind.
    EXPECT_FALSE(fs::exists(path)) << c.name << ": nothing may be written";
  }
  // Nothing was added to this writer, so no tensor can be at fault and the missing directory is
  // what makes the write fail.
  SafetensorsWriter ok;
  auto status = ok.write(dir / "no-such-dir" / "x.safetensors");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "cannot write " +
                                            (dir / "no-such-dir" / "x.safetensors").string() +
                                            ": No such file or directory (os error 2)");
}

// ---- Weight loading ---------------------------------------------------------------------------

namespace store_tests {

// One tensor as it should appear in a file. The offsets are derived from the size of data and not
// from the shape, so the two have to agree for the checkpoint to be valid.
struct RawTensor {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::string data;  // little-endian bytes
};

std::string f32_bytes(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    // Shifting the bits out from the lowest byte up gives little-endian output on any host, as
    // le64 does for lengths.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(bits >> (8 * i));
  }
  return out;
}

// A valid checkpoint holding the tensors in the order given, back to back.
std::string checkpoint(const std::vector<RawTensor>& tensors) {
  std::string header = "{";
  std::string data;
  for (const RawTensor& t : tensors) {
    // A header longer than its opening brace already has an entry, so a comma is due; the first
    // entry gets none.
    if (header.size() > 1) header += ',';
    // data.size() is the begin offset of this tensor, so its bytes may be appended only after this
    // line. A 1-byte tensor followed by an 8-byte one gets [0, 1] and [1, 9]. Names go in without
    // escaping and so must not contain quotes or backslashes.
    header +=
        fmt::format(R"("{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", t.name, t.dtype,
                    fmt::join(t.shape, ","), data.size(), data.size() + t.data.size());
    data += t.data;
  }
  header += "}";
  // Unlike the writer, this adds no blanks to the header, so the data may start at any alignment.
  return file_bytes(header, data);
}

std::vector<std::string> keys_of(const Weights& w) {
  // The cast is not checked at run time. It holds for the Weights that load returns, which are the
  // ones passed here; another kind of store would make it undefined behaviour.
  return std::static_pointer_cast<const CheckpointStore>(w.store())->keys();
}

std::vector<float> values_of(const Weights& w, std::string_view key,
                             const std::vector<std::size_t>& shape) {
  auto t = w.get(shape, key);
  // A fatal ASSERT cannot be used in a function that returns a value. The failure is recorded
  // instead, and the empty result lets the test go on to its next check.
  if (!t) {
    ADD_FAILURE() << t.error().to_string();
    return {};
  }
  return *t->to_vector();
}

TEST(WeightsLoad, FullCheckpointNamesKindsAndValues) {
  TempDir dir;
  const fs::path full =
      write_file(dir / "model.safetensors",
                 checkpoint({
                     {"pad", "U8", {1}, "\x01"},  // makes everything after it unaligned
                     {"flow_lm.backbone.layers.0.w", "F32", {2}, f32_bytes({1.5f, -2.0f})},
                     {"tovu.model.decoder.w", "F16", {2}, std::string("\x00\x3c\x00\xc0", 4)},
                     {"flow_lm.emb_mean", "BF16", {1}, std::string("\x80\x3f", 2)},
                     {"tovu.quantizer.vq.codebook", "F32", {1}, f32_bytes({9.0f})},
                     {"flow_lm.steps", "I64", {1}, std::string(8, '\0')},
                     {"flow_lm.bos_before_voice", "F32", {1, 1, 1}, f32_bytes({4.0f})},
                 }));
  auto w = load({.full = full});
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_EQ(w->prefix(), "");
  // Four of the seven tensors remain. pad, the quantizer codebook and the I64 steps are left out,
  // backbone becomes transformer, tovu.model. shrinks to tovu., and bos_before_voice ends up as
  // the speaker_wavs sink.
  EXPECT_EQ(keys_of(*w), (std::vector<std::string>{
                             "flow_lm.condition_provider.conditioners.speaker_wavs.sink",
                             "flow_lm.emb_mean",
                             "flow_lm.transformer.layers.0.w",
                             "tovu.decoder.w",
                         }));
  EXPECT_EQ(values_of(*w, "flow_lm.transformer.layers.0.w", {2}),
            (std::vector<float>{1.5f, -2.0f}));
  // This tensor is stored as F16 and the next one as BF16, yet both come back as 32-bit floats.
  EXPECT_EQ(values_of(*w, "tovu.decoder.w", {2}), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(values_of(*w, "flow_lm.emb_mean", {1}), (std::vector<float>{1.0f}));
  // Each sub call adds a name and a dot to the prefix, so the lookup ends at
  // flow_lm.condition_provider.conditioners.speaker_wavs.sink. The key passed to get may contain
  // dots itself.
  EXPECT_EQ(values_of(w->sub("flow_lm").sub("condition_provider").sub("conditioners"),
                      "speaker_wavs.sink", {1, 1, 1}),
            (std::vector<float>{4.0f}));

  auto wrong = w->get({3}, "flow_lm.emb_mean");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "tensor flow_lm.emb_mean has shape [1], expected [3]");
  // The file does contain this tensor, but loading left it out, so asking for it gives the same
  // kind of error as a name that never existed.
  auto missing = w->get({1}, "flow_lm.steps");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "cannot find tensor flow_lm.steps (expected shape [1])");
  EXPECT_FALSE(w->contains("flow_lm.steps"));
  EXPECT_TRUE(w->sub("tovu").contains("decoder.w"));
}

TEST(WeightsLoad, AlignedF32IsServedFromTheMappingWhichLivesAsLongAsTheTensor) {
  TempDir dir;
  // The writer pads the header to whole words, so the data is aligned.
  SafetensorsWriter writer;
  writer.add_f32("flow_lm.a", {2}, {3.0f, 4.0f});
  const fs::path path = dir / "model.safetensors";
  ASSERT_TRUE(writer.write(path).has_value());
  // Declared outside the block so that it outlives the Weights, and optional so that the test can
  // release it at a chosen moment.
  std::optional<tensor::Tensor> kept;
  {
    auto w = load({.full = path});
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    auto t = w->get({2}, "flow_lm.a");
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->is_writable());  // the read-only mapping itself, not a copy
    kept = *t;
    EXPECT_EQ(references_to(path), 1);  // mapped; the descriptor is already closed
  }
  // The Weights and t are gone by now, so the copy in kept is what holds the mapping. Without that
  // shared ownership the read below would touch unmapped memory.
  EXPECT_EQ(references_to(path), 1);
  EXPECT_EQ(*kept->to_vector(), (std::vector<float>{3.0f, 4.0f}));
  kept.reset();
  // Releasing the last tensor must also remove the mapping, or each load would leave one behind.
  EXPECT_EQ(references_to(path), 0);
}

TEST(WeightsLoad, CodecCheckpointSuppliesTheCodecTensors) {
  TempDir dir;
  const fs::path full = write_file(dir / "full.safetensors",
                                   checkpoint({
                                       {"flow_lm.x", "F32", {1}, f32_bytes({1.0f})},
                                       {"tovu.model.both", "F32", {1}, f32_bytes({2.0f})},
                                       {"tovu.model.only_full", "F32", {1}, f32_bytes({3.0f})},
                                   }));
  const fs::path codec =
      write_file(dir / "codec.safetensors", checkpoint({
                                                {"tovu.model.both", "F32", {1}, f32_bytes({20.0f})},
                                                {"tovu.encoder.w", "F32", {1}, f32_bytes({5.0f})},
                                            }));
  auto w = load({.full = full, .tovu = codec});
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  // Once a codec file is given, the tovu tensors of the full checkpoint are dropped as a group and
  // not merged by name: only_full disappears although the codec file has no replacement for it.
  EXPECT_EQ(keys_of(*w), (std::vector<std::string>{"flow_lm.x", "tovu.both", "tovu.encoder.w"}));
  EXPECT_EQ(values_of(*w, "tovu.both", {1}), (std::vector<float>{20.0f}));
}

TEST(WeightsLoad, FlowLmCheckpointRenames) {
  TempDir dir;
  // The names are what this test checks, so the tensors can share one value.
  const auto one = f32_bytes({1.0f});
  const fs::path flow = write_file(
      dir / "flow.safetensors",
      checkpoint({
          {"flow.w_s_t.0.weight", "F32", {1}, one},
          {"num_ema_updates", "F32", {1}, one},
          {"condition_provider.conditioners.speaker_wavs.learnt_padding", "F32", {1}, one},
          {"condition_provider.conditioners.transcript_in_segment.learnt_padding", "F32", {1}, one},
          {"fuser.padding_value", "F32", {1}, one},
          {"condition_provider.conditioners.speaker_wavs.output_proj.weight", "F32", {1}, one},
          {"condition_provider.conditioners.transcript_in_segment.embed.weight", "F32", {1}, one},
          {"backbone.layers.3.self_attn.in_proj_weight", "F32", {1}, one},
          {"flow.blocks.0.w", "F32", {1}, one},
          {"emb_std", "F32", {1}, one},
          // Whole-name rules compare exactly: these are only prefixed and remapped.
          {"xfuser.padding_value", "F32", {1}, one},
          {"flow.w_s_t", "F32", {1}, one},  // dropped by remap_key after the prefix
      }));
  auto w = load({.flow_lm = flow});
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  // Names in a flow LM checkpoint come without the flow_lm. prefix, which is added on loading.
  // Beyond that, flow. becomes flow_net., in_proj_weight becomes in_proj.weight, and the speaker
  // output projection becomes speaker_proj_weight. The list is in sorted order, not in file order.
  EXPECT_EQ(keys_of(*w), (std::vector<std::string>{
                             "flow_lm.condition_provider.conditioners.speaker_wavs.sink",
                             "flow_lm.conditioner.embed.weight",
                             "flow_lm.emb_std",
                             "flow_lm.flow_net.blocks.0.w",
                             "flow_lm.speaker_proj_weight",
                             "flow_lm.transformer.layers.3.self_attn.in_proj.weight",
                             "flow_lm.xfuser.padding_value",
                         }));

  const fs::path codec =
      write_file(dir / "codec.safetensors", checkpoint({{"tovu.model.w", "F32", {1}, one}}));
  // A flow LM file and a codec file together take the place of a full checkpoint, and their
  // tensors are reached through the same Weights.
  auto both = load({.flow_lm = flow, .tovu = codec});
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_TRUE(both->contains("tovu.w"));
  EXPECT_TRUE(both->contains("flow_lm.emb_std"));
}

TEST(WeightsLoad, Refusals) {
  TempDir dir;
  const auto one = f32_bytes({1.0f});
  const fs::path good =
      write_file(dir / "good.safetensors",
                 checkpoint({{"flow_lm.a", "F32", {1}, one}, {"tovu.model.b", "F32", {1}, one}}));
  // tovux begins with the same letters but lacks the dot, so a check for the bare word tovu would
  // wrongly accept this file.
  const fs::path no_tovu =
      write_file(dir / "no_tovu.safetensors", checkpoint({{"tovux", "F32", {1}, one}}));
  const fs::path prefixed =
      write_file(dir / "prefixed.safetensors", checkpoint({{"flow_lm.a", "F32", {1}, one}}));
  const fs::path prefixed_tovu =
      write_file(dir / "prefixed_tovu.safetensors", checkpoint({{"tovu.a", "F32", {1}, one}}));
  const fs::path gap =
      write_file(dir / "gap.safetensors",
                 file_bytes(R"({"tovu.a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
                            std::string(8, '\0')));
  // A lone brace passes the check on the first character, so the refusal has to come from the JSON
  // parser.
  const fs::path not_json = write_file(dir / "not_json.safetensors", file_bytes("{", ""));
  const fs::path missing = dir / "missing.safetensors";
  const auto q = [](const fs::path& p) { return "\"" + p.string() + "\""; };

  struct Case {
    std::string name;
    WeightFiles files;
    std::string error;
  };
  // The wording shows the order of the steps. A missing codec or flow LM file fails with "cannot
  // open", since their names are examined first; a missing full file fails in the load proper,
  // whose message lists the files involved. The gap file passes the first step, because the reader
  // does not check the layout, and is refused by the validation. A codec file alone is not enough,
  // even one that also holds flow_lm tensors.
  const Case cases[] = {
      {"nothing",
       {},
       "No weights_path specified for the TTSModel, the model would be uninitialized"},
      {"codec alone",
       {.tovu = good},
       "No weights_path specified for the TTSModel, the model would be uninitialized"},
      {"codec without tovu tensors",
       {.full = good, .tovu = no_tovu},
       no_tovu.string() + " has no tovu.* tensors: only Tovu weights as a TTSModel holds them are "
                          "supported by this binary"},
      {"codec missing",
       {.full = good, .tovu = missing},
       "cannot open " + missing.string() + ": No such file or directory (os error 2)"},
      {"flow checkpoint with flow_lm names",
       {.flow_lm = prefixed},
       prefixed.string() + " is not a flow LM checkpoint: it has a tensor flow_lm.a, use it as "
                           "the config's weights_path"},
      {"flow checkpoint with tovu names",
       {.flow_lm = prefixed_tovu},
       prefixed_tovu.string() + " is not a flow LM checkpoint: it has a tensor tovu.a, use it as "
                                "the config's weights_path"},
      {"flow checkpoint missing",
       {.flow_lm = missing},
       "cannot open " + missing.string() + ": No such file or directory (os error 2)"},
      {"full missing",
       {.full = missing, .tovu = good},
       "cannot load the weights in [" + q(missing) + ", " + q(good) + "]: " + missing.string() +
           ": No such file or directory (os error 2)"},
      {"codec fails validation",
       {.full = good, .tovu = gap},
       "cannot load the weights in [" + q(good) + ", " + q(gap) + "]: " + gap.string() +
           ": tensor tovu.a starts at data offset 4, expected 0 (a gap)"},
      {"full is not json",
       {.full = not_json},
       "cannot load the weights in [" + q(not_json) + "]: " + not_json.string() +
           ": invalid header: "},
  };
  for (const Case& c : cases) {
    auto w = load(c.files);
    ASSERT_FALSE(w.has_value()) << c.name;
    // Prefixes are compared because the last case ends in the JSON parser's own words.
    EXPECT_TRUE(w.error().to_string().starts_with(c.error))
        << c.name << "\n  got: " << w.error().to_string() << "\n want: " << c.error;
  }
}

TEST(WeightsLoad, AFailedLoadLeavesNoDescriptorAndNoMapping) {
  TempDir dir;
  const fs::path good = write_file(dir / "good.safetensors",
                                   checkpoint({{"flow_lm.a", "F32", {1}, f32_bytes({1.0f})}}));
  const fs::path bad =
      write_file(dir / "bad.safetensors",
                 file_bytes(R"({"tovu.a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                            std::string(5, '\0')));  // a trailing byte
  auto w = load({.full = good, .tovu = bad});
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().to_string().find("the data section is 5 bytes long"), std::string::npos);
  // w is still alive here but holds just an error, so nothing may be left open or mapped for the
  // good file either, even though the fault lies in the other one.
  EXPECT_EQ(references_to(good), 0);
  EXPECT_EQ(references_to(bad), 0);
}

TEST(WeightsLoad, EmptyAndTinyFilesAreErrors) {
  TempDir dir;
  // Mapping zero bytes is itself an error on Linux. The test expects the message about the length,
  // so an empty file must not surface as a failed mapping.
  const fs::path empty = write_file(dir / "empty.safetensors", "");
  auto w = load({.full = empty});
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().to_string().find("too short for a safetensors header"), std::string::npos);
  EXPECT_EQ(references_to(empty), 0);
}

}  // namespace store_tests

}  // namespace
}  // namespace fenwyn_tts::weights
