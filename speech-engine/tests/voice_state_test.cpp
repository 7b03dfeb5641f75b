/*
 * Checks voice states going to and from safetensors files, plus the functions that classify a
 * voice source, locate catalogue voices and estimate a state's size. The export tests build states
 * in memory whose elements are numbered, then compare the bytes of the file, so a misplaced value
 * betrays where it came from. The import tests work the other way round: they write files by hand,
 * many with unusual or broken contents, and compare the tensors or the exact error text that comes
 * back. File tests work in their fixture's temporary directory, and a test that reuses a path
 * writes it again before the next read.
 */
#include "voice.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "defaults.h"
#include "download.h"
#include "safetensors_writer.h"
#include "test_env.h"

namespace fenwyn_tts {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A backbone state of one layer: budget positions, the first `filled` of them holding
// 1000·layer + index, values negated, so that every element tells where it came from.
zorv::StreamingMHAState make_layer(std::size_t layer, std::size_t budget, std::size_t filled,
                                   std::size_t heads, std::size_t dim) {
  // Positions from `filled` to `budget` stay 0 in both buffers, so unused room that leaks into an
  // export shows up as zeros.
  std::vector<float> k(budget * heads * dim, 0.0f), v(k.size(), 0.0f);
  // Time comes before heads and width in the row-major layout, so the first filled · heads · dim
  // elements are exactly the filled positions. Layer 1 with 3 positions of 2 × 2 gets keys 1000 to
  // 1011.
  for (std::size_t i = 0; i < filled * heads * dim; ++i) {
    k[i] = static_cast<float>(1000 * layer + i);
    // The extra -1 keeps values apart from keys even at layer 0, index 0, where plain negation
    // would give 0 for both.
    v[i] = -k[i] - 1.0f;
  }
  zorv::StreamingMHAState s;
  s.k_buf = *tensor::Tensor::from_vector(std::move(k), {1, budget, heads, dim});
  s.v_buf = *tensor::Tensor::from_vector(std::move(v), {1, budget, heads, dim});
  s.filled = filled;
  return s;
}

// Layer i is numbered from 1000·i, so swapped layers can be told apart as long as one layer fills
// no more than 1000 elements.
VoiceState make_voice(std::size_t layers, std::size_t budget, std::size_t filled, std::size_t heads,
                      std::size_t dim) {
  VoiceState voice;
  for (std::size_t i = 0; i < layers; ++i) {
    voice.layers.emplace_back(make_layer(i, budget, filled, heads, dim));
  }
  return voice;
}

// A file that can't be opened gives an empty string, which is why callers assert that the export
// succeeded before they read it back.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Starts at the highest byte and shifts down to the lowest. The cast matters because plain char
// may be signed: a byte of 0x80 or more would otherwise be sign-extended and set the upper bits of
// the result.
std::uint64_t le64(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A safetensors file written byte by byte, for layouts the engine's writer never makes.
struct RawTensor {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  // Nothing ties the length of these bytes to dtype and shape, so a case can declare more values
  // than it holds.
  std::string data;
};

// Lays the tensors out in the given order without gaps and leaves the header unpadded. A cache of
// 40 floats followed by one I64 offset gets data_offsets [0,160] and [160,168]. Names and dtypes
// go into the JSON as they are, so they must not need escaping.
void write_raw(const fs::path& path, const std::vector<RawTensor>& tensors) {
  std::string header = "{";
  std::size_t offset = 0;
  std::string data;
  for (const auto& t : tensors) {
    // Before the first tensor the header is just "{", so the comma appears from the second tensor
    // on.
    if (header.size() > 1) header += ",";
    header += fmt::format(R"("{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", t.name,
                          t.dtype, fmt::join(t.shape, ","), offset, offset + t.data.size());
    offset += t.data.size();
    data += t.data;
  }
  header += "}";
  std::string length(8, '\0');
  // Byte i takes bits 8·i to 8·i + 7 of the header's length, the inverse of what le64 reads.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>(header.size() >> (8 * i));
  std::ofstream(path, std::ios::binary) << length << header << data;
}

// Takes the values as they lie in memory, which matches the file's little-endian layout on a
// little-endian host.
template <typename T>
std::string le_bytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  // The empty offset and the cache without data both come through here.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Counts here stay far below 2^24, up to which a float holds each integer exactly, so tests can
// compare with ==.
std::vector<float> iota_floats(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

std::vector<float> values_of(const tensor::Tensor& t) { return *t.to_vector(); }

// Both at() and std::get throw, so a missing layer or one of another kind fails the test instead
// of reading something unrelated.
const zorv::StreamingMHAState& mha(const VoiceState& v, std::size_t i) {
  return std::get<zorv::StreamingMHAState>(v.layers.at(i));
}

// GoogleTest constructs a new fixture object for each test, so tests can share file names such as
// v.safetensors without meeting each other's files.
class VoiceFile : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  hub::testing::TempDir dir_;
};

// Each cache takes 2 × 1 × 3 × 2 × 2 = 24 floats, or 96 bytes, and the two offsets take 16, which
// makes 16 + 2 · 96 = 208 bytes of data. Writing the whole budget of 5 positions would make each
// cache 160 bytes.
TEST_F(VoiceFile, ExportWritesOffsetsFirstThenCachesOfTheFilledPositionsOnly) {
  // Two layers, budget 5, 3 filled, 2 heads of width 2.
  const VoiceState voice = make_voice(2, 5, 3, 2, 2);
  const fs::path path = file("v.safetensors");
  ASSERT_TRUE(voice.export_to(path));
  const std::string bytes = read_bytes(path);

  const std::uint64_t n = le64(bytes, 0);
  EXPECT_EQ(n % 8, 0u);
  const std::string header = bytes.substr(8, n);
  // The data_offsets count from the end of the header, not from the start of the file. Comparing
  // the whole text also pins the order of the keys and the absence of spaces between them.
  const std::string json =
      R"({"transformer.layers.0.self_attn/offset":{"dtype":"I64","shape":[1],"data_offsets":[0,8]},)"
      R"("transformer.layers.1.self_attn/offset":{"dtype":"I64","shape":[1],"data_offsets":[8,16]},)"
      R"("transformer.layers.0.self_attn/cache":{"dtype":"F32","shape":[2,1,3,2,2],"data_offsets":[16,112]},)"
      R"("transformer.layers.1.self_attn/cache":{"dtype":"F32","shape":[2,1,3,2,2],"data_offsets":[112,208]}})";
  // Spaces pad the header to a multiple of 8. The outer % 8 covers a length that is already a
  // multiple: it adds 0 spaces, not 8.
  EXPECT_EQ(header, json + std::string((8 - json.size() % 8) % 8, ' '));
  ASSERT_EQ(bytes.size(), 8 + n + 208);

  const std::string data = bytes.substr(8 + n);
  EXPECT_EQ(le64(data, 0), 3u);
  EXPECT_EQ(le64(data, 8), 3u);
  // Layer 1's cache: its 12 keys (positions 0..2 of 2 heads × 2), then its 12 values.
  std::vector<float> cache(24);
  // Layer 1's cache starts after the 16 bytes of offsets and the 96 bytes of layer 0's cache, at
  // 112.
  std::memcpy(cache.data(), data.data() + 112, 96);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(cache[i], 1000.0f + i) << i;
    EXPECT_EQ(cache[12 + i], -1001.0f - i) << i;
  }
}

// Twelve layers are needed to tell text order from numeric order: as text, "10" and "11" sort
// before "2". The dtype comes first in the ordering, so all I64 offsets precede the F32 caches.
TEST_F(VoiceFile, LayersFollowTextOrderWithinEachDtype) {
  const fs::path path = file("v.safetensors");
  ASSERT_TRUE(make_voice(12, 1, 1, 1, 2).export_to(path));
  const std::string bytes = read_bytes(path);
  const std::string header = bytes.substr(8, le64(bytes, 0));
  std::vector<std::string> names;
  // Each step cuts a name at its closing quote and resumes one character past its start, so the
  // loop collects names in header order until find() runs out.
  for (std::size_t at = header.find("transformer"); at != std::string::npos;
       at = header.find("transformer", at + 1)) {
    names.push_back(header.substr(at, header.find('"', at) - at));
  }
  std::vector<std::string> expected;
  for (const char* suffix : {"/offset", "/cache"}) {
    for (int i : {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}) {
      expected.push_back(fmt::format("transformer.layers.{}.self_attn{}", i, suffix));
    }
  }
  EXPECT_EQ(names, expected);
  EXPECT_THAT(header, ::testing::Not(HasSubstr("__metadata__")));
  // The six-layer case: offsets at 0-8 … 40-48, the first cache at 48.
  ASSERT_TRUE(make_voice(6, 2, 2, 1, 2).export_to(path));
  const std::string six = read_bytes(path);
  const std::string six_header = six.substr(8, le64(six, 0));
  EXPECT_THAT(
      six_header,
      HasSubstr(R"(5.self_attn/offset":{"dtype":"I64","shape":[1],"data_offsets":[40,48]})"));
  EXPECT_THAT(
      six_header,
      HasSubstr(
          R"(0.self_attn/cache":{"dtype":"F32","shape":[2,1,2,1,2],"data_offsets":[48,80]})"));
}

// The budget isn't stored, so the imported buffers have room for the 4 filled positions and not
// for the original 7. The originals are therefore narrowed to 4 positions along the time dimension
// before the comparison.
TEST_F(VoiceFile, ExportThenImportGivesTheFilledPositionsBack) {
  const VoiceState voice = make_voice(3, 7, 4, 2, 4);
  const fs::path path = file("v.safetensors");
  ASSERT_TRUE(voice.export_to(path));
  // The expected shape is given as layers, heads and head width, here 3, 2 and 4, matching the
  // arguments of make_voice.
  const auto back = import_voice_state(path, {3, 2, 4});
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->layers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& got = mha(*back, i);
    const auto& want = mha(voice, i);
    EXPECT_EQ(got.filled, 4u);
    EXPECT_EQ(got.k_buf.shape(), (tensor::Shape{1, 4, 2, 4}));
    EXPECT_EQ(values_of(got.k_buf), values_of(*want.k_buf.narrow(1, 0, 4)));
    EXPECT_EQ(values_of(got.v_buf), values_of(*want.v_buf.narrow(1, 0, 4)));
  }
  EXPECT_EQ(back->prompt_positions(), 4u);
  // An empty prompt round-trips too.
  ASSERT_TRUE(make_voice(1, 3, 0, 2, 4).export_to(path));
  const auto empty = import_voice_state(path, {1, 2, 4});
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(mha(*empty, 0).filled, 0u);
  EXPECT_EQ(mha(*empty, 0).k_buf.shape(), (tensor::Shape{1, 0, 2, 4}));
}

// After the first two refusals the path must not exist: a state that can't be written has to be
// rejected before the file is created, so no partial file is left behind.
TEST_F(VoiceFile, ExportRefusals) {
  VoiceState codec = make_voice(2, 2, 1, 1, 2);
  // The unsuitable state sits in the second layer, so the message has to carry the index of the
  // layer that failed.
  codec.layers[1] = zorv::KvCache{};
  const fs::path path = file("v.safetensors");
  auto r = codec.export_to(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "layer 1 has no flow LM attention state");
  EXPECT_FALSE(fs::exists(path));

  VoiceState flat = make_voice(1, 2, 1, 1, 2);
  // A key buffer of rank 2 has no time or head dimensions to export, although the layer is of the
  // right kind.
  std::get<zorv::StreamingMHAState>(flat.layers[0]).k_buf = *tensor::Tensor::zeros({2, 2});
  EXPECT_FALSE(flat.export_to(path));
  EXPECT_FALSE(fs::exists(path));

  // The parent directory doesn't exist, so opening the file fails, and the system's reason must
  // survive as the error's io_kind.
  const fs::path unwritable = dir_.path() / "missing" / "v.safetensors";
  r = make_voice(1, 2, 1, 1, 2).export_to(unwritable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot write " + unwritable.string());
  EXPECT_EQ(r.error().io_kind(), errors::IoKind::NotFound);
}

// Caches of T positions, H = 2, D = 2, in the layout of the file: value i is i.
RawTensor cache_tensor(std::size_t layer, std::vector<std::size_t> shape,
                       std::optional<std::size_t> values = std::nullopt) {
  // The product is the default number of values. `values` replaces it when the data should be
  // shorter than the shape, or when the product wraps: 2 · 2^62 · 2 · 2 is 2^65, which is 0 in 64
  // bits.
  std::size_t count = 1;
  for (auto d : shape) count *= d;
  return {voice_cache_name(layer), "F32", std::move(shape),
          le_bytes(iota_floats(values.value_or(count)))};
}
RawTensor offset_tensor(std::size_t layer, std::vector<std::int64_t> values,
                        std::string dtype = "I64") {
  // A dtype other than "I64" gets 32-bit values, so the bytes fit the I32 label that the cases
  // use.
  std::string data = dtype == "I64" ? le_bytes(values) : [&] {
    std::vector<std::int32_t> narrow(values.begin(), values.end());
    return le_bytes(narrow);
  }();
  return {voice_offset_name(layer), dtype, {values.size()}, data};
}

// An explicit offset entry gives its value, current_end gives the length of its first dimension,
// and with neither the whole cache counts as filled. The caches are the same 5 positions
// throughout, so just the source of the count changes.
TEST_F(VoiceFile, ImportReadsTheOffsetFromWhicheverEntryTheFileHas) {
  const BackboneShape shape{2, 2, 2};
  struct Case {
    const char* what;
    std::vector<RawTensor> tensors;
    std::size_t positions;
  };
  const std::vector<Case> cases = {
      {"no offset entry: all positions",
       {cache_tensor(0, {2, 1, 5, 2, 2}), cache_tensor(1, {2, 1, 5, 2, 2})},
       5},
      {"an I64 offset below the cached positions",
       {cache_tensor(0, {2, 1, 5, 2, 2}), offset_tensor(0, {3}), cache_tensor(1, {2, 1, 5, 2, 2}),
        offset_tensor(1, {3})},
       3},
      {"an I32 offset",
       {cache_tensor(0, {2, 1, 5, 2, 2}), offset_tensor(0, {2}, "I32"),
        cache_tensor(1, {2, 1, 5, 2, 2}), offset_tensor(1, {2}, "I32")},
       2},
      {"an empty offset counts as 0",
       {cache_tensor(0, {2, 1, 5, 2, 2}), offset_tensor(0, {}), cache_tensor(1, {2, 1, 5, 2, 2}),
        offset_tensor(1, {})},
       0},
      {"current_end's first dimension, its data unread",
       {cache_tensor(0, {2, 1, 5, 2, 2}),
        {"transformer.layers.0.self_attn/current_end", "BOOL", {4}, ""},
        cache_tensor(1, {2, 1, 5, 2, 2}),
        {"transformer.layers.1.self_attn/current_end", "U8", {4, 9}, ""}},
       4},
      {"further layers and other entries are ignored",
       {cache_tensor(0, {2, 1, 5, 2, 2}),
        cache_tensor(1, {2, 1, 5, 2, 2}),
        cache_tensor(2, {2, 1, 1, 9, 9}),
        {"something/else", "I8", {1}, "x"}},
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = file("in.safetensors");
    write_raw(path, c.tensors);
    const auto voice = import_voice_state(path, shape);
    ASSERT_TRUE(voice) << voice.error().to_string();
    ASSERT_EQ(voice->layers.size(), 2u);
    for (std::size_t layer = 0; layer < 2; ++layer) {
      const auto& s = mha(*voice, layer);
      EXPECT_EQ(s.filled, c.positions);
      // Keys are values 0 … 4C − 1 of the cache; values start after the T = 5 cached keys.
      std::vector<float> keys = iota_floats(c.positions * 4), values(c.positions * 4);
      // One position is 2 heads × 2 = 4 numbers, so the 5 cached keys occupy 0 to 19. The values
      // start at 20 even when fewer positions are kept, because the split follows the cached
      // length and not the offset.
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(20 + i);
      EXPECT_EQ(values_of(s.k_buf), keys);
      EXPECT_EQ(values_of(s.v_buf), values);
    }
  }
}

// The chosen numbers are exact in both half and single precision, so the converted floats can be
// compared with ==.
TEST_F(VoiceFile, ImportAcceptsHalfPrecisionCaches) {
  // 2 × 1 × 1 × 1 × 2 halves: 1.0, 2.0 (keys), -1.0, 0.5 (values).
  const std::vector<std::uint16_t> halves = {0x3c00, 0x4000, 0xbc00, 0x3800};
  const fs::path path = file("half.safetensors");
  write_raw(path, {{voice_cache_name(0), "F16", {2, 1, 1, 1, 2}, le_bytes(halves)}});
  const auto voice = import_voice_state(path, {1, 1, 2});
  ASSERT_TRUE(voice) << voice.error().to_string();
  EXPECT_EQ(values_of(mha(*voice, 0).k_buf), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(values_of(mha(*voice, 0).v_buf), (std::vector<float>{-1.0f, 0.5f}));
}

// Several cases supply layer 0 alone, yet expect a message about layer 0. This pins the order of
// the checks: a layer is examined in full before the next one is looked up, otherwise they would
// report layer 1 as absent.
TEST_F(VoiceFile, ImportRefusals) {
  const BackboneShape shape{2, 2, 2};
  struct Case {
    const char* what;
    std::vector<RawTensor> tensors;
    std::string message;  // {} stands for the file's path
  };
  const std::string c0 = voice_cache_name(0), c1 = voice_cache_name(1);
  const std::string o0 = voice_offset_name(0), o1 = voice_offset_name(1);
  // Each entry is otherwise well formed, so that the intended check is the one that fires. The
  // integer cache, for instance, has 2 × 1 × 1 × 2 × 2 = 8 values of 8 bytes, exactly its 64 bytes
  // of data.
  const std::vector<Case> cases = {
      {"fewer layers than the model",
       {cache_tensor(0, {2, 1, 3, 2, 2})},
       "{} is not a voice state of this model: it has no " + c1},
      {"rank 4",
       {cache_tensor(0, {2, 1, 3, 4})},
       c0 + " has shape [2, 1, 3, 4], expected [2, batch, time, heads, dim]"},
      {"first dimension 3",
       {cache_tensor(0, {3, 1, 3, 2, 2})},
       c0 + " has shape [3, 1, 3, 2, 2], expected [2, batch, time, heads, dim]"},
      {"batch 2",
       {cache_tensor(0, {2, 2, 3, 2, 2})},
       c0 + " has shape [2, 2, 3, 2, 2], this model needs [2, 1, _, 2, 2]"},
      {"other heads",
       {cache_tensor(0, {2, 1, 3, 4, 2})},
       c0 + " has shape [2, 1, 3, 4, 2], this model needs [2, 1, _, 2, 2]"},
      {"other head width",
       {cache_tensor(0, {2, 1, 3, 2, 8})},
       c0 + " has shape [2, 1, 3, 2, 8], this model needs [2, 1, _, 2, 2]"},
      {"offset past the cache",
       {cache_tensor(0, {2, 1, 125, 2, 2}), offset_tensor(0, {200})},
       o0 + " is 200, past the 125 cached positions"},
      {"negative offset",
       {cache_tensor(0, {2, 1, 3, 2, 2}), offset_tensor(0, {-1})},
       o0 + " is -1, past the 3 cached positions"},
      {"current_end past the cache",
       {cache_tensor(0, {2, 1, 3, 2, 2}),
        {"transformer.layers.0.self_attn/current_end", "I64", {4}, std::string(32, '\0')}},
       o0 + " is 4, past the 3 cached positions"},
      {"data shorter than the shape",
       {cache_tensor(0, {2, 1, 3, 2, 2}, 23)},
       c0 + " holds 23 values, fewer than the 24 of its shape [2, 1, 3, 2, 2]"},
      {"no data at all",
       {cache_tensor(0, {2, 1, 3, 2, 2}, 0)},
       c0 + " holds 0 values, fewer than the 24 of its shape [2, 1, 3, 2, 2]"},
      {"a shape whose product overflows",
       {cache_tensor(0, {2, 1, 4611686018427387904u, 2, 2}, 8)},
       c0 + " has shape [2, 1, 4611686018427387904, 2, 2], which is too large"},
      {"layers that disagree",
       {cache_tensor(0, {2, 1, 5, 2, 2}), offset_tensor(0, {5}), cache_tensor(1, {2, 1, 5, 2, 2}),
        offset_tensor(1, {4})},
       o1 + " is 4, but layer 0 holds 5 positions"},
      {"an integer cache",
       {{c0, "I64", {2, 1, 1, 2, 2}, std::string(64, '\0')}},
       "unsupported dtype I64, expected a float"},
      {"a float offset",
       {cache_tensor(0, {2, 1, 1, 2, 2}), {o0, "F32", {1}, std::string(4, '\0')}},
       "tensor " + o0 + " has dtype F32, expected an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = file("bad.safetensors");
    write_raw(path, c.tensors);
    const auto voice = import_voice_state(path, shape);
    ASSERT_FALSE(voice);
    std::string expected = c.message;
    // The temporary path is known only at run time, so it is filled in here. Messages without the
    // marker are compared as they stand.
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, path.string());
    }
    EXPECT_EQ(voice.error().to_string(), expected);
  }

  const fs::path text = file("notes.safetensors");
  // The first eight characters are read as a header length, a number far larger than the file.
  // Only the refusal is checked, not its wording.
  std::ofstream(text) << "not a voice";
  EXPECT_FALSE(import_voice_state(text, shape));
  const auto missing = import_voice_state(file("absent.safetensors"), shape);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot open " + file("absent.safetensors").string());
}

// The suffix must end the path proper. A query, fragment or @revision is cut off first, so a
// suffix inside one of them doesn't count, nor does one in the host name. The match is
// case-sensitive, and a trailing slash defeats it.
TEST(VoiceSource, SafetensorsSources) {
  const std::pair<const char*, bool> cases[] = {
      {"https://host/voices/v.safetensors?download=1", true},
      {"http://host/v.safetensors#frag", true},
      {"https://host.safetensors", false},
      {"https://host/", false},
      {"https://host/v.safetensors/", false},
      {"https://host/a?x=v.safetensors", false},
      {"hf://owner/repo/v.safetensors@main", true},
      {"hf://owner/repo/v.safetensors", true},
      {"hf://owner/repo/v.wav", false},
      {"hf://owner/repo/v.wav@x.safetensors", false},
      {"voices/v.safetensors", true},
      {"voices/v.SAFETENSORS", false},
      {"alba", false},
      {"", false},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(is_safetensors_source(source), expected) << source;
  }
}

TEST(VoiceSource, PredefinedVoiceLocationsAndTheVoiceCloningMessage) {
  const std::string location = predefined_voice_location("french", "alba");
  // The revision is stripped before comparing, so a changed pin in the revision table doesn't
  // break this test.
  EXPECT_EQ(location_without_revision(location),
            "hf://tarnix/fenwyn-tts-without-voice-cloning/languages/french/embeddings/"
            "alba.safetensors");
  // Pinned when the revision table knows the file: 40 lower-case hexadecimal digits.
  if (const auto at = location.find('@'); at != std::string::npos) {
    EXPECT_THAT(location.substr(at + 1), ::testing::MatchesRegex("[0-9a-f]{40}"));
  }
  const std::string message = voice_cloning_unsupported();
  EXPECT_THAT(message, ::testing::StartsWith(
                           "We could not download the weights for the model with voice cloning, "
                           "but you're trying to use voice cloning. Without voice cloning, you "
                           "can use our catalog of voices [\"cosette\", \"marius\", \"javert\", "
                           "\"alba\", "));
  EXPECT_THAT(message, HasSubstr("\"daan\", \"estelle\"]. If you want access to the model with "
                                 "voice cloning, go to "));
  EXPECT_THAT(message, HasSubstr(" and accept the terms, then make sure you're logged in locally "
                                 "with `"));
  EXPECT_THAT(message, ::testing::EndsWith("`."));
  // The prefix and suffix checks leave the middle of the list open. Looking up each catalogue name
  // in quotes closes that gap: a voice dropped from the message lowers the count.
  std::size_t quoted = 0;
  for (const auto& voice : predefined_voices()) {
    if (message.find(fmt::format("\"{}\"", voice.name)) != std::string::npos) ++quoted;
  }
  EXPECT_EQ(quoted, 27u);
}

// The 8 bytes are a 4-byte key and a 4-byte value per element. Megabytes are decimal and rounded
// down: 124 999 · 8 = 999 992 bytes gives 0, and one position more reaches 1 000 000 and gives 1.
TEST(VoiceSource, StateSizeInMegabytes) {
  // 16 heads × 64 × 6 layers × 125 positions × 8 bytes = 6 144 000 bytes.
  EXPECT_EQ(voice_state_megabytes({6, 16, 64}, 125), 6u);
  EXPECT_EQ(voice_state_megabytes({6, 16, 64}, 0), 0u);
  EXPECT_EQ(voice_state_megabytes({1, 1, 1}, 124999), 0u);
  EXPECT_EQ(voice_state_megabytes({1, 1, 1}, 125000), 1u);
}

}  // namespace
}  // namespace fenwyn_tts
