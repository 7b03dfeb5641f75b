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

#include "safetensors_header.h"
#include "safetensors_writer.h"

namespace fenwyn_tts::weights {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "weights_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// A file of the given header (its length announced truthfully unless `announced` says otherwise)
// followed by `data`.
std::string file_bytes(std::string_view header, std::string_view data = {},
                       std::optional<std::uint64_t> announced = std::nullopt) {
  return le64(announced.value_or(header.size())) + std::string(header) + std::string(data);
}

fs::path write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// ---- Widening ---------------------------------------------------------------------------------

// Decodes a 16-bit float of the given layout by its definition, in double arithmetic.
double by_definition(std::uint16_t v, int exponent_bits) {
  const int mantissa_bits = 15 - exponent_bits;
  const int bias = (1 << (exponent_bits - 1)) - 1;
  const int sign = v >> 15 ? -1 : 1;
  const int exponent = (v >> mantissa_bits) & ((1 << exponent_bits) - 1);
  const int mantissa = v & ((1 << mantissa_bits) - 1);
  if (exponent == 0) return sign * std::ldexp(mantissa, 1 - bias - mantissa_bits);
  if (exponent == (1 << exponent_bits) - 1) {
    return mantissa == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  }
  return sign * std::ldexp((1 << mantissa_bits) + mantissa, exponent - bias - mantissa_bits);
}

TEST(Widening, EveryHalfAndBfloatPatternWidensExactly) {
  struct Format {
    const char* name;
    float (*widen)(std::uint16_t);
    int exponent_bits;
  };
  const Format formats[] = {{"F16", [](std::uint16_t h) { return f16_to_f32(h); }, 5},
                            {"BF16", [](std::uint16_t b) { return bf16_to_f32(b); }, 8}};
  for (const Format& f : formats) {
    for (std::uint32_t i = 0; i < 65536; ++i) {
      const auto v = static_cast<std::uint16_t>(i);
      const float got = f.widen(v);
      const double want = by_definition(v, f.exponent_bits);
      ASSERT_EQ(std::signbit(got), (v & 0x8000) != 0) << f.name << std::hex << " " << i;
      if (!std::isnan(want)) {
        ASSERT_EQ(static_cast<double>(got), want) << f.name << std::hex << " " << i;
        continue;
      }
      ASSERT_TRUE(std::isnan(got)) << f.name << std::hex << " " << i;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(got);
      if (f.exponent_bits == 8) {
        ASSERT_EQ(bits, i << 16) << std::hex << i;  // bfloat16 NaNs keep every bit
      } else {
        // Half NaNs keep their payload and become quiet.
        ASSERT_EQ((bits >> 13) & 0x3ff, (v & 0x3ffu) | 0x200u) << std::hex << i;
        ASSERT_EQ(bits & 0x1fff, 0u) << std::hex << i;
      }
    }
  }
}

// ---- The own reader's header --------------------------------------------------------------------

TEST(ParseHeader, AcceptedHeaders) {
  struct Case {
    std::string_view json;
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
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

TEST(ParseHeader, RefusedHeaders) {
  struct Case {
    std::string_view json;
    std::string_view message;  // the outermost message
  };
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
  auto got = parse_header("{\n  \"a\": }", "f.safetensors");
  ASSERT_FALSE(got.has_value());
  ASSERT_EQ(got.error().depth(), 2u);
  EXPECT_NE(got.error().root_message().find("line 2, column 8"), std::string::npos)
      << got.error().root_message();
}

TEST(ParseHeader, DeepNestingIsAnErrorOrIgnoredNotACrash) {
  const std::string deep =
      "{\"__metadata__\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(parse_header(deep, "f").has_value());
  const std::string unclosed = "{\"a\":" + std::string(200000, '[');
  EXPECT_FALSE(parse_header(unclosed, "f").has_value());
}

// ---- SafetensorsFile ---------------------------------------------------------------------------

TEST(SafetensorsFile, OpenFailures) {
  TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // absent: no such file
    std::string error;
  };
  const std::string missing = (dir / "missing.safetensors").string();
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
  std::string data;
  data += '\x7f';
  data += std::string("\x00\x3c\x00\xc0", 4);                           // F16 1.0, -2.0
  data += std::string("\x80\x3f", 2);                                   // BF16 1.0
  data += std::string("\x00\x00\x80\x3f\x00\x00\x00\x41\xaa\xbb", 10);  // 1.0, 8.0, 2 spare
  data += std::string("\xff\xff\xff\xff\x05\x00\x00\x00", 8);           // -1, 5
  data += std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8);           // -2
  const fs::path path = write_file(dir / "kinds.safetensors", file_bytes(header, data));

  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->data_start(), 8 + header.size());
  EXPECT_EQ(file->tensors().size(), 6u);
  EXPECT_EQ(file->find("__metadata__"), nullptr);

  const auto h = file->read_f32("h");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->values, (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(h->shape, (std::vector<std::size_t>{2}));
  EXPECT_EQ(file->read_f32("b")->values, (std::vector<float>{1.0f}));
  const auto f = file->read_f32("f");
  EXPECT_EQ(f->values, (std::vector<float>{1.0f, 8.0f}));  // 10 bytes: two values
  EXPECT_EQ(*file->read_i64("i32"), (std::vector<std::int64_t>{-1, 5}));
  EXPECT_EQ(*file->read_i64("i64"), (std::vector<std::int64_t>{-2}));
  EXPECT_EQ(*file->read_bytes(0, 1), (std::vector<unsigned char>{0x7f}));
  EXPECT_EQ(file->read_bytes(3, 3)->size(), 0u);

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
  EXPECT_EQ(f32_error("i64"), "unsupported dtype I64, expected a float");
  EXPECT_EQ(f32_error("pad"), "unsupported dtype U8, expected a float");
  EXPECT_EQ(i64_error("f"), "tensor f has dtype F32, expected an integer");
}

TEST(SafetensorsFile, RangesOutsideTheDataAreErrorsBeforeAnyAllocation) {
  TempDir dir;
  const std::string header =
      R"({"back":{"dtype":"F32","shape":[1],"data_offsets":[8,4]},)"
      R"("past":{"dtype":"F32","shape":[1],"data_offsets":[0,12]},)"
      R"("far":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551611,18446744073709551615]},)"
      R"("huge":{"dtype":"I64","shape":[1],"data_offsets":[0,9223372036854775807]}})";
  const fs::path path = write_file(dir / "ranges", file_bytes(header, std::string(8, '\0')));
  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  auto back = file->read_f32("back");
  ASSERT_FALSE(back.has_value());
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
  EXPECT_FALSE(file->read_bytes(UINT64_MAX, UINT64_MAX).has_value());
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
  const std::string f32x2 = R"("dtype":"F32","shape":[2])";
  const auto entry = [&](std::string_view n, std::uint64_t b, std::uint64_t e) {
    return fmt::format(R"("{}":{{{},"data_offsets":[{},{}]}})", n, f32x2, b, e);
  };
  const std::string two = "{" + entry("a", 0, 8) + "," + entry("b", 8, 16) + "}";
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
      EXPECT_TRUE(got.error().to_string().starts_with(c.error))
          << c.name << ": " << got.error().to_string();
    }
  }
}

TEST(ValidateFile, ReportsTensorsWithTheirRanges) {
  const std::string header = R"({"w":{"dtype":"BF16","shape":[2,2],"data_offsets":[8,16]},)"
                             R"("i":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})";
  auto got = validate_file(file_bytes(header, std::string(16, '\0')));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->data_start, 8 + header.size());
  ASSERT_EQ(got->tensors.size(), 2u);
  const ValidatedTensor& w = got->tensors[0].name == "w" ? got->tensors[0] : got->tensors[1];
  EXPECT_EQ(w.dtype, Dtype::BF16);
  EXPECT_EQ(w.shape, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(w.begin, 8u);
  EXPECT_EQ(w.end, 16u);
}

// ---- Writer -----------------------------------------------------------------------------------

TEST(SafetensorsWriter, CanonicalLayout) {
  SafetensorsWriter w;
  w.add_f32("b", {2}, {1.0f, 2.0f});
  w.add_f32("a", {1}, {3.0f});
  w.add_i64("z", {1}, {7});
  w.add_i64("B", {}, {-1});
  const std::string json = R"({"B":{"dtype":"I64","shape":[],"data_offsets":[0,8]},)"
                           R"("z":{"dtype":"I64","shape":[1],"data_offsets":[8,16]},)"
                           R"("a":{"dtype":"F32","shape":[1],"data_offsets":[16,20]},)"
                           R"("b":{"dtype":"F32","shape":[2],"data_offsets":[20,28]}})";
  const std::string padded = json + std::string((8 - json.size() % 8) % 8, ' ');
  auto header = w.header();
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  EXPECT_EQ(*header, padded);
  EXPECT_EQ(header->size() % 8, 0u);

  auto bytes = w.serialize();
  ASSERT_TRUE(bytes.has_value());
  std::string data;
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
  values[3] = -0.0f;
  values[4] = std::numeric_limits<float>::infinity();
  w.add_f32("layers.10.w", {10, 100}, values);
  w.add_f32("layers.2.w", {1}, {5.0f});
  w.add_i64("offset", {2}, {INT64_MIN, INT64_MAX});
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
    EXPECT_EQ(std::bit_cast<std::uint32_t>(big->values[i]),
              std::bit_cast<std::uint32_t>(values[i]));
  }
  EXPECT_EQ(*file->read_i64("offset"), (std::vector<std::int64_t>{INT64_MIN, INT64_MAX}));
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(validate_file(all).has_value());
  EXPECT_EQ(file->data_start() % 8, 0u);
}

TEST(SafetensorsWriter, Refusals) {
  TempDir dir;
  struct Case {
    std::string name;
    SafetensorsWriter writer;
    std::string error;
  };
  std::vector<Case> cases;
  {
    SafetensorsWriter w;
    w.add_f32("a", {2, 3}, {1, 2, 3, 4, 5});
    cases.push_back({"count", std::move(w), "tensor a has 5 values, but its shape [2, 3] holds 6"});
  }
  {
    SafetensorsWriter w;
    w.add_f32("a", {1}, {1});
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
    cases.push_back({"utf8", std::move(w), "tensor name \"\\xff\" is not valid UTF-8"});
  }
  {
    SafetensorsWriter w;
    w.add_f32("a", {SIZE_MAX, 2}, {});
    cases.push_back(
        {"overflow", std::move(w), "the shape [18446744073709551615, 2] of tensor a is too large"});
  }
  for (Case& c : cases) {
    const fs::path path = dir / c.name;
    auto status = c.writer.write(path);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().to_string(), "cannot write " + path.string() + ": " + c.error);
    EXPECT_FALSE(fs::exists(path)) << c.name << ": nothing may be written";
  }
  SafetensorsWriter ok;
  auto status = ok.write(dir / "no-such-dir" / "x.safetensors");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "cannot write " +
                                            (dir / "no-such-dir" / "x.safetensors").string() +
                                            ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace fenwyn_tts::weights
