/*
 * Parses safetensors headers with one event-driven reader that has a lenient and a strict mode.
 * parse_header runs it leniently over the JSON alone and returns a table in which dtypes stay
 * text. validate_file takes the whole file, runs the reader strictly, then resolves the dtypes and
 * checks the offsets against the shapes and the file size. In both, the reader collects entries
 * first, and the caller turns a malformed one into an error afterwards.
 */
#include "safetensors_header.h"

#include <algorithm>
#include <array>
#include <new>
#include <tuple>

#include <nlohmann/json.hpp>

namespace fenwyn_tts::weights {

// HeaderReader casts each dimension to size_t; a narrower type would silently cut large ones.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t), "shapes are read as 64-bit sizes");

namespace {

struct DtypeRow {
  Dtype dtype;
  std::string_view name;
  std::size_t size;
};

// row() indexes this table by enumerator value, so the rows must stay in the order in which Dtype
// declares its members.
constexpr std::array<DtypeRow, 15> kDtypes{{
    {Dtype::BOOL, "BOOL", 1},
    {Dtype::U8, "U8", 1},
    {Dtype::I8, "I8", 1},
    {Dtype::F8_E5M2, "F8_E5M2", 1},
    {Dtype::F8_E4M3, "F8_E4M3", 1},
    {Dtype::I16, "I16", 2},
    {Dtype::U16, "U16", 2},
    {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2},
    {Dtype::I32, "I32", 4},
    {Dtype::U32, "U32", 4},
    {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},
    {Dtype::I64, "I64", 8},
    {Dtype::U64, "U64", 8},
}};

const DtypeRow& row(Dtype dtype) { return kDtypes[static_cast<std::size_t>(dtype)]; }

using json = nlohmann::json;

// One entry as the header describes it; a field is absent, well-formed or malformed.
struct EntryDraft {
  // Fields start as Absent, so a missing one fails the test in close() just as a malformed one
  // does.
  enum class Field { Absent, Ok, Bad };
  Field dtype = Field::Absent, shape = Field::Absent, offsets = Field::Absent;
  TensorInfo info;
  // Counts every element of the data_offsets array, numbers or not; close() judges the total.
  std::size_t offsets_seen = 0;
};

// Reads the header as a stream of events, so that memory stays proportional to what the entries
// keep (no document tree) and nesting depth costs no stack. Malformed entries are remembered, not
// reported at once: a JSON error anywhere takes precedence, and a repeated name keeps only its
// later value.
class HeaderReader final : public nlohmann::json_sax<json> {
 public:
  explicit HeaderReader(bool strict) : strict_(strict) {}

  // After a successful parse: the entries, each well-formed or not.
  std::map<std::string, std::optional<TensorInfo>, std::less<>> entries;
  // Stays false in lenient mode, since both places that lead to it require strict_.
  bool metadata_bad = false;
  // Set when the parse stopped on a JSON error or a root that is not an object.
  std::string error;

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t v) override {
    // Only -0 comes here as a non-negative value; every other integer here is negative.
    if (v == 0) return unsigned_value(0);
    return scalar(Kind::Other);
  }
  bool number_unsigned(number_unsigned_t v) override { return unsigned_value(v); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& s) override {
    // Used before this event returns: entry_field moves the text out when it is a dtype. The
    // pointer must not be followed after that.
    string_ = &s;
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..." reads better
    // without the library's tag.
    if (const auto close = error.find("] "); error.starts_with("[json.") && close != error.npos) {
      error.erase(0, close + 2);
    }
    return false;
  }

 private:
  enum class Kind { String, Unsigned, Null, Other, Object, Array };
  // The meaning of the innermost open object or array. For {"a":{"shape":[2,3]}} the stack grows
  // to Root, Entry, Shape, the numbers 2 and 3 join the draft's shape, and the closing brackets
  // unwind it. Everything inside Skip is ignored.
  enum class Ctx { Root, Metadata, Entry, Shape, Offsets, Skip };

  bool unsigned_value(std::uint64_t v) {
    unsigned_ = v;
    return scalar(Kind::Unsigned);
  }
  bool scalar(Kind kind) { return value(kind); }
  bool open(Kind kind) { return value(kind); }

  // A value begins: a scalar, or the start of an object or array.
  bool value(Kind kind) {
    // Each object or array that is accepted pushes exactly one context on every path from here,
    // and close() pops exactly one. A new branch must keep this balance, or later values are read
    // in the wrong context.
    const bool compound = kind == Kind::Object || kind == Kind::Array;
    // An empty stack means this is the top-level value; returning false stops the parser.
    if (stack_.empty()) {
      if (kind != Kind::Object) {
        error = "the header is not a JSON object";
        return false;
      }
      stack_.push_back(Ctx::Root);
      return true;
    }
    switch (stack_.back()) {
      case Ctx::Root: return root_member(kind, compound);
      case Ctx::Metadata:
        if (kind != Kind::String) metadata_bad = true;
        break;
      case Ctx::Entry: return entry_field(kind, compound);
      case Ctx::Shape:
        if (kind == Kind::Unsigned) {
          draft_.info.shape.push_back(static_cast<std::size_t>(unsigned_));
        } else {
          // Bad sticks: later good elements do not reset it, only a repeated "shape" key does.
          draft_.shape = EntryDraft::Field::Bad;
        }
        break;
      case Ctx::Offsets: {
        // Only the first two elements are stored and checked; further ones are just counted. Thus
        // [0, 16, "x"] passes the lenient reading, while the strict one refuses it for its count
        // of 3.
        const std::size_t index = draft_.offsets_seen++;
        if (index < 2) {
          if (kind != Kind::Unsigned) {
            draft_.offsets = EntryDraft::Field::Bad;
          } else if (index == 0) {
            draft_.info.data_offsets.first = unsigned_;
          } else {
            draft_.info.data_offsets.second = unsigned_;
          }
        }
        break;
      }
      case Ctx::Skip: break;
    }
    // A container nested where none is expected is still walked to its end, without effect on the
    // draft.
    if (compound) stack_.push_back(Ctx::Skip);
    return true;
  }

  bool root_member(Kind kind, bool compound) {
    if (key_ == "__metadata__") {
      // Skipped by the lenient reading; the strict one wants null or a map of texts.
      if (strict_ && kind == Kind::Object) {
        stack_.push_back(Ctx::Metadata);
        return true;
      }
      if (strict_ && kind != Kind::Null) metadata_bad = true;
      if (compound) stack_.push_back(Ctx::Skip);
      return true;
    }
    // Saved because the entry's own keys overwrite key_ before close() files the entry under its
    // name.
    name_ = key_;
    if (kind == Kind::Object) {
      // A fresh draft keeps fields of the previous entry from filling gaps in this one.
      draft_ = EntryDraft{};
      stack_.push_back(Ctx::Entry);
      return true;
    }
    // An entry that is not an object is recorded as malformed, replacing even a well-formed one of
    // the same name.
    entries.insert_or_assign(name_, std::nullopt);
    if (compound) stack_.push_back(Ctx::Skip);
    return true;
  }

  bool entry_field(Kind kind, bool compound) {
    using F = EntryDraft::Field;
    // A key repeated within an entry replaces its earlier value, which is why shape and
    // offsets_seen are reset below: "shape":[2] followed by "shape":[3,4] gives [3,4]. Unknown
    // keys are ignored.
    if (key_ == "dtype") {
      if (kind == Kind::String) {
        draft_.dtype = F::Ok;
        draft_.info.dtype = std::move(*string_);
      } else {
        draft_.dtype = F::Bad;
      }
    } else if (key_ == "shape") {
      draft_.info.shape.clear();
      if (kind == Kind::Array) {
        draft_.shape = F::Ok;
        stack_.push_back(Ctx::Shape);
        return true;
      }
      draft_.shape = F::Bad;
    } else if (key_ == "data_offsets") {
      draft_.offsets_seen = 0;
      if (kind == Kind::Array) {
        draft_.offsets = F::Ok;
        stack_.push_back(Ctx::Offsets);
        return true;
      }
      draft_.offsets = F::Bad;
    }
    if (compound) stack_.push_back(Ctx::Skip);
    return true;
  }

  bool close() {
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::Offsets) {
      // An empty array or a single offset fails in both modes; only the lenient one tolerates
      // extra elements.
      const bool count_ok = strict_ ? draft_.offsets_seen == 2 : draft_.offsets_seen >= 2;
      if (!count_ok) draft_.offsets = EntryDraft::Field::Bad;
    } else if (ctx == Ctx::Entry) {
      using F = EntryDraft::Field;
      if (draft_.dtype == F::Ok && draft_.shape == F::Ok && draft_.offsets == F::Ok) {
        entries.insert_or_assign(name_, std::move(draft_.info));
      } else {
        // The name is kept without a value so that the caller can say which entry is bad.
        entries.insert_or_assign(name_, std::nullopt);
      }
    }
    return true;
  }

  const bool strict_;
  std::vector<Ctx> stack_;
  std::string key_;
  std::string name_;
  EntryDraft draft_;
  // unsigned_ and string_ carry the payload of the current event past value(), which receives only
  // the kind; they mean something only for Kind::Unsigned and Kind::String.
  std::uint64_t unsigned_ = 0;
  string_t* string_ = nullptr;
};

// Parses `json` into `reader`; false with `reader.error` set on a JSON error.
bool run(HeaderReader& reader, std::string_view json) {
  // The parser would skip a byte-order mark; JSON has none, so refuse it here.
  if (json.starts_with("\xEF\xBB\xBF")) {
    reader.error = "parse error at line 1, column 1: a byte-order mark is not JSON";
    return false;
  }
  // The parser's own strict flag, unrelated to the reader's, makes text after the closing brace an
  // error.
  const bool ok =
      json::sax_parse(json.begin(), json.end(), &reader, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  // Keeps the promise that a false result comes with a message.
  if (!ok && reader.error.empty()) reader.error = "the header is not a JSON object";
  return ok;
}

}  // namespace

// The match is exact and case-sensitive: "F32" is found, "f32" is not.
std::optional<Dtype> parse_dtype(std::string_view name) {
  for (const DtypeRow& r : kDtypes) {
    if (r.name == name) return r.dtype;
  }
  return std::nullopt;
}

std::string_view dtype_name(Dtype dtype) { return row(dtype).name; }
std::size_t dtype_size(Dtype dtype) { return row(dtype).size; }

errors::Result<TensorTable> parse_header(std::string_view json, std::string_view path) {
  try {
    HeaderReader reader(/*strict=*/false);
    if (!run(reader, json)) {
      return errors::fail(
          errors::Error(reader.error).context(fmt::format("{} is not a safetensors file", path)));
    }
    TensorTable table;
    for (auto& [name, info] : reader.entries) {
      // The map is sorted, so with several bad entries the first by name is reported. An unknown
      // dtype is not an error here.
      if (!info) return errors::fail("bad entry {} in {}", name, path);
      table.emplace(name, std::move(*info));
    }
    return table;
  } catch (const std::bad_alloc&) {
    return errors::fail("{}: out of memory while reading the header", path);
  } catch (const std::exception& e) {
    return errors::fail(
        errors::Error(e.what()).context(fmt::format("{} is not a safetensors file", path)));
  }
}

// Expects the complete file in memory. The offsets it returns stay relative to data_start.
errors::Result<ValidatedHeader> validate_file(std::string_view file) {
  if (file.size() < 8) {
    return errors::fail("the file is {} bytes long, too short for a safetensors header",
                        file.size());
  }
  const std::uint64_t n = load_le64(reinterpret_cast<const unsigned char*>(file.data()));
  if (n > kMaxHeaderLength) {
    return errors::fail("the header is {} bytes long, more than the {} allowed", n,
                        kMaxHeaderLength);
  }
  // The size check above keeps the subtraction from wrapping. A file of exactly 8 bytes with
  // length 0 passes here and fails at the opening brace.
  if (n > file.size() - 8) {
    return errors::fail("the header length {} runs past the end of the file ({} bytes)", n,
                        file.size());
  }
  const std::string_view header = file.substr(8, n);
  // Needed besides the parser, which would accept white space before the brace.
  if (!header.starts_with('{')) return errors::fail("the header does not start with '{{'");

  ValidatedHeader out;
  out.data_start = 8 + n;
  try {
    HeaderReader reader(/*strict=*/true);
    if (!run(reader, header))
      return errors::fail(errors::Error(reader.error).context("invalid header"));
    if (reader.metadata_bad)
      return errors::fail("invalid header: __metadata__ must map names to texts");
    out.tensors.reserve(reader.entries.size());
    for (auto& [name, info] : reader.entries) {
      if (!info) return errors::fail("bad entry {}", name);
      const auto dtype = parse_dtype(info->dtype);
      if (!dtype) return errors::fail("tensor {} has an unknown dtype {}", name, info->dtype);
      out.tensors.push_back({name, *dtype, std::move(info->shape), info->data_offsets.first,
                             info->data_offsets.second});
    }
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while reading the header");
  } catch (const std::exception& e) {
    return errors::fail(errors::Error(e.what()).context("invalid header"));
  }

  // Taken in order of their offsets, the tensors must tile the data section exactly.
  std::vector<const ValidatedTensor*> order;
  // The pointers lead into out.tensors, which must not grow from here on; its own order, by name,
  // is left as it is.
  order.reserve(out.tensors.size());
  for (const ValidatedTensor& t : out.tensors) order.push_back(&t);
  // Sorting by end after begin puts an empty tensor before one that starts at the same offset: [0,
  // 0] then [0, 16] tile, whereas the reverse order would report the empty one as an overlap. The
  // name makes the order, and so the reported error, independent of the sort.
  std::sort(order.begin(), order.end(), [](const ValidatedTensor* a, const ValidatedTensor* b) {
    return std::tie(a->begin, a->end, a->name) < std::tie(b->begin, b->end, b->name);
  });
  std::uint64_t next = 0;
  for (const ValidatedTensor* t : order) {
    if (t->end < t->begin) {
      return errors::fail("tensor {} has data offsets [{}, {}] that end before they begin", t->name,
                          t->begin, t->end);
    }
    // `next` is the end of the previous tensor. After [0, 16] the next one must start at 16: a
    // start of 12 is an overlap, a start of 20 a gap.
    if (t->begin != next) {
      return errors::fail("tensor {} starts at data offset {}, expected {} ({})", t->name, t->begin,
                          next, t->begin < next ? "an overlap" : "a gap");
    }
    std::uint64_t bytes = dtype_size(t->dtype);
    for (std::size_t d : t->shape) {
      // Dividing tests for overflow before the multiplication happens; a zero dimension is
      // excluded from the division and makes the product 0. F32 with shape [2, 3] needs 4 * 2 * 3
      // = 24 bytes, and an empty shape needs one element.
      if (d != 0 && bytes > UINT64_MAX / d) {
        return errors::fail("the shape of tensor {} is too large", t->name);
      }
      bytes *= d;
    }
    if (t->end - t->begin != bytes) {
      return errors::fail("tensor {} holds {} bytes, but its dtype {} and shape need {}", t->name,
                          t->end - t->begin, dtype_name(t->dtype), bytes);
    }
    next = t->end;
  }
  const std::uint64_t data_size = file.size() - out.data_start;
  // Bytes after the last tensor are refused, and a header without tensors requires an empty data
  // section.
  if (next != data_size) {
    return errors::fail("the data section is {} bytes long, but its tensors end at {}", data_size,
                        next);
  }
  return out;
}

}  // namespace fenwyn_tts::weights
