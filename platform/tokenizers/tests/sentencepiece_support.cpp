/*
 * Makes SentencePiece models for tests, by training or by writing the proto by hand, and turns a
 * loaded model into the tokenizer's JSON form. Both makers return serialized proto bytes; the
 * converter takes a processor that already holds a model. Pieces, scores and ids come from the
 * processor's accessors, while the normalizer spec is read from the proto bytes by a small wire
 * reader. Failures are recorded with gtest and answered with an empty string, so callers must
 * expect one.
 */
#include "sentencepiece_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <sentencepiece_trainer.h>
#include <nlohmann/json.hpp>

namespace tokenizers::testing {

namespace {

// The trainer's view of a list of lines.
class Lines final : public sentencepiece::SentenceIterator {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the iterator.
  explicit Lines(const std::vector<std::string>& lines) : lines_(lines) {}
  bool done() const override { return i_ >= lines_.size(); }
  void Next() override { ++i_; }
  const std::string& value() const override { return lines_[i_]; }
  sentencepiece::util::Status status() const override { return {}; }

 private:
  const std::vector<std::string>& lines_;
  std::size_t i_ = 0;
};

// Just enough of the protobuf wire format to read the normalizer spec of a model proto.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }

  // Seven bits per byte, lowest group first, with the high bit set on all but the last: AC 02 is
  // 0x2C + (2 << 7) = 300. Gives nothing when the data ends inside a number or ten bytes pass
  // without a last one.
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < data_.size(); shift += 7) {
      const auto b = static_cast<std::uint8_t>(data_[pos_++]);
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return std::nullopt;
  }

  // The next field as (number, wire type); its value is read by the caller or skipped.
  std::optional<std::pair<std::uint64_t, int>> key() {
    auto k = varint();
    if (!k) return std::nullopt;
    // The low three bits are the wire type: 0x1A is field 3 with type 2.
    return std::pair{*k >> 3, static_cast<int>(*k & 7)};
  }

  // A length-prefixed value, returned as a view into the reader's data, which must stay alive as
  // long as the view is used.
  std::optional<std::string_view> bytes() {
    auto n = varint();
    // Comparing with what is left, instead of adding to pos_, keeps a huge length from wrapping
    // around. The subtraction is sound because pos_ never passes the end.
    if (!n || *n > data_.size() - pos_) return std::nullopt;
    auto v = data_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  // Steps over a value by its wire type: varint, eight bytes, length-prefixed, four bytes. Other
  // types, groups included, return false, and the caller gives up on the proto.
  bool skip(int wire_type) {
    switch (wire_type) {
      case 0: return varint().has_value();
      case 1: return advance(8);
      case 2: return bytes().has_value();
      case 5: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The defaults stand for switches absent from the proto. The models of unigram_model_proto write
// only the name, so all three read as true.
struct NormalizerSpec {
  std::string name;
  std::string charsmap;
  bool add_dummy_prefix = true;
  bool remove_extra_whitespaces = true;
  bool escape_whitespaces = true;
};

// ModelProto field 3 is the normalizer spec; in it 1 is the name, 2 the precompiled charsmap,
// 3, 4 and 5 the three whitespace switches.
std::optional<NormalizerSpec> read_normalizer_spec(std::string_view model) {
  WireReader top(model);
  while (!top.done()) {
    auto k = top.key();
    if (!k) return std::nullopt;
    // Other fields are skipped by type, as their values must be passed to find the next key.
    if (k->first != 3 || k->second != 2) {
      if (!top.skip(k->second)) return std::nullopt;
      continue;
    }
    auto body = top.bytes();
    if (!body) return std::nullopt;
    NormalizerSpec spec;
    WireReader r(*body);
    while (!r.done()) {
      auto f = r.key();
      if (!f) return std::nullopt;
      if (f->second == 2 && (f->first == 1 || f->first == 2)) {
        auto v = r.bytes();
        if (!v) return std::nullopt;
        (f->first == 1 ? spec.name : spec.charsmap) = std::string(*v);
      } else if (f->second == 0 && f->first >= 3 && f->first <= 5) {
        auto v = r.varint();
        if (!v) return std::nullopt;
        bool& flag = f->first == 3   ? spec.add_dummy_prefix
                     : f->first == 4 ? spec.remove_extra_whitespaces
                                     : spec.escape_whitespaces;
        flag = *v != 0;
      } else if (!r.skip(f->second)) {
        return std::nullopt;
      }
    }
    // The first normalizer spec found is the answer; what follows it in the proto is not read.
    return spec;
  }
  // A proto without the field gives the same empty result as a malformed one.
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16 |
                            std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

nlohmann::json replace(std::string regex, std::string content) {
  return {{"type", "Replace"}, {"pattern", {{"Regex", std::move(regex)}}}, {"content", content}};
}

void put_varint(std::string& out, std::uint64_t v) {
  // The cast keeps the low eight bits, so no mask is needed: 300 writes AC, then 02.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

void put_key(std::string& out, int field, int wire_type) {
  put_varint(out, static_cast<std::uint64_t>(field) << 3 | static_cast<std::uint64_t>(wire_type));
}

// Serves strings and nested messages alike, as both are a length followed by bytes on the wire.
void put_bytes(std::string& out, int field, std::string_view bytes) {
  put_key(out, field, 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string train_model_proto(const std::vector<std::string>& lines, const std::string& options) {
  Lines it(lines);
  std::string proto;
  const auto status = sentencepiece::SentencePieceTrainer::Train(options, &it, &proto);
  if (!status.ok()) {
    ADD_FAILURE() << "sentencepiece training failed: " << status.ToString();
    return {};
  }
  return proto;
}

std::string unigram_model_proto(const std::vector<HandPiece>& pieces) {
  // ModelProto: 1 pieces (1 piece, 2 score as a 32-bit float, 3 type), 2 trainer spec
  // (3 model type, 1 for Unigram), 3 normalizer spec (1 name).
  std::string model;
  for (const HandPiece& p : pieces) {
    // Each piece is built apart first, because its length has to be written before its content.
    std::string body;
    put_bytes(body, 1, p.piece);
    put_key(body, 2, 5);
    char score[4];
    // Copies the float's bytes as they lie in memory; the wire format is little-endian, so this
    // relies on a little-endian machine.
    std::memcpy(score, &p.score, sizeof score);
    body.append(score, sizeof score);
    put_key(body, 3, 0);
    put_varint(body, static_cast<std::uint64_t>(p.type));
    put_bytes(model, 1, body);
  }
  std::string trainer;
  put_key(trainer, 3, 0);
  put_varint(trainer, 1);
  put_bytes(model, 2, trainer);
  std::string normalizer;
  put_bytes(normalizer, 1, "identity");
  put_bytes(model, 3, normalizer);
  return model;
}

std::string sentencepiece_to_json(const sentencepiece::SentencePieceProcessor& processor) {
  using nlohmann::json;
  const auto spec = read_normalizer_spec(processor.serialized_model_proto());
  if (!spec) {
    ADD_FAILURE() << "cannot read the normalizer spec of the model";
    return "";
  }
  if (!spec->escape_whitespaces) {
    ADD_FAILURE() << "models that keep blanks as blanks are not converted";
    return "";
  }

  json vocab = json::array();
  json added = json::array();
  bool byte_fallback = false;
  bool inner_marks = false;  // a piece with "▁" after its start defeats cutting at marks
  std::optional<int> unk_id;
  for (int id = 0; id < processor.GetPieceSize(); ++id) {
    const std::string piece = processor.IdToPiece(id);
    // Every piece is added, control and unknown ones too, because load_unigram takes the index in
    // this array as the id.
    vocab.push_back({piece, processor.GetScore(id)});
    if (processor.IsUnknown(id)) unk_id = id;
    if (processor.IsByte(id)) byte_fallback = true;
    // Searching from byte 1 passes over a mark at the very start but finds a second one: "▁▁" sets
    // the flag.
    if (piece.find("\u2581", 1) != std::string::npos) inner_marks = true;
    if (processor.IsControl(id) || processor.IsUnknown(id)) {
      added.push_back({{"id", id},
                       {"content", piece},
                       {"single_word", false},
                       {"lstrip", false},
                       {"rstrip", false},
                       {"normalized", false},
                       {"special", true}});
    }
  }

  // The library's own whitespace rules, after the character map: runs of blanks become one,
  // and a blank at either end goes.
  json normalizers = json::array();
  if (!spec->charsmap.empty()) {
    normalizers.push_back(
        {{"type", "Precompiled"}, {"precompiled_charsmap", base64(spec->charsmap)}});
  }
  if (spec->remove_extra_whitespaces) {
    // Runs must shrink first, so that at most one blank is left at each end for the next rule: "
    // a  b " becomes " a b ", then "a b".
    normalizers.push_back(replace(" {2,}", " "));
    normalizers.push_back(replace(R"(\A | \z)", ""));
  }
  const char* scheme = spec->add_dummy_prefix ? "always" : "never";

  // With "split" on, text is cut before each mark, and a piece such as "a▁b" could then never
  // match; hence it is off when such pieces exist.
  json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", normalizers}}},
      {"pre_tokenizer",
       {{"type", "Metaspace"},
        {"replacement", "\u2581"},
        {"prepend_scheme", scheme},
        {"split", !inner_marks}}},
      {"model",
       {{"type", "Unigram"},
        {"unk_id", unk_id ? json(*unk_id) : json(nullptr)},
        {"vocab", vocab},
        {"byte_fallback", byte_fallback}}},
  };
  // A negative id means the model has no end token, and then no post-processor is written.
  // Otherwise the template puts the end token after the sequence.
  if (processor.eos_id() >= 0) {
    const std::string eos = processor.IdToPiece(processor.eos_id());
    doc["post_processor"] = {
        {"type", "TemplateProcessing"},
        {"single",
         {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", eos}, {"type_id", 0}}}}}},
        {"special_tokens",
         {{eos, {{"id", eos}, {"ids", {processor.eos_id()}}, {"tokens", {eos}}}}}},
    };
  }
  if (byte_fallback) {
    // The order matters: Strip works on each string, so it comes after Fuse and takes only the
    // blank at the start of the whole text. "▁Hey", "▁friend" become " Hey", " friend", then " Hey
    // friend", then "Hey friend".
    doc["decoder"] = {
        {"type", "Sequence"},
        {"decoders",
         {{{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
          {{"type", "ByteFallback"}},
          {{"type", "Fuse"}},
          {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  } else {
    doc["decoder"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", scheme}};
  }
  return doc.dump();
}

}  // namespace tokenizers::testing
