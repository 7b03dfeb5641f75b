/*
 * Runs the whole path from text to token ids and back. Pipeline::load builds the stages from a
 * parsed JSON document, after which the pipeline is held as const. Encoding takes out added
 * tokens, normalizes, takes out added tokens again, cuts into words and runs the model;
 * truncation, the post-processor and padding follow in that order. Decoding looks the ids up and
 * hands the tokens to the decoder. Tokenizer wraps a Pipeline and turns exceptions from loading,
 * encoding and decoding into error results.
 */
#include "tokenizers/tokenizer.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <unordered_map>

#include "added_vocabulary.h"
#include "decoder.h"
#include "json_fields.h"
#include "model.h"
#include "normalizer.h"
#include "post_processor.h"
#include "pre_tokenizer.h"
#include "unicode.h"

namespace tokenizers {

namespace {

enum class Direction { Left, Right };

// Caps the fixed length and the multiple separately; rounding one up to the other can still give a
// target of nearly twice this.
constexpr std::size_t kMaxPaddedLength = std::size_t{1} << 24;

errors::Result<Direction> read_direction(const Json& spec) {
  const std::string d = TRY(json_fields::string_or(spec, "direction", "Right"));
  if (d == "Right") return Direction::Right;
  if (d == "Left") return Direction::Left;
  return errors::fail("unknown direction \"{}\"", d);
}

struct Truncation {
  std::size_t max_length;
  Direction direction;
};

// Describes how encode fills up a short encoding; pad_id, pad_type_id and pad_token are the values
// written into the added slots.
struct Padding {
  std::optional<std::size_t> fixed_length;  // none: as long as the longest of the batch
  std::optional<std::size_t> multiple_of;
  Direction direction;
  std::uint32_t pad_id;
  std::uint32_t pad_type_id;
  std::string pad_token;
};

errors::Result<Truncation> read_truncation(const Json& spec) {
  Truncation t{};
  t.max_length = TRY(json_fields::unsigned_or(spec, "max_length", 512));
  t.direction = TRY(read_direction(spec));
  return t;
}

errors::Result<Padding> read_padding(const Json& spec) {
  using namespace json_fields;
  Padding p{};
  if (const Json* strategy = find(spec, "strategy")) {
    // A fixed length comes as an object such as {"Fixed": 128}. The string "BatchLongest" and an
    // absent strategy both leave fixed_length empty.
    if (strategy->is_object() && find(*strategy, "Fixed")) {
      p.fixed_length = TRY(unsigned_or(*strategy, "Fixed", 0));
    } else if (*strategy != "BatchLongest") {
      return errors::fail("unknown padding strategy {}", strategy->dump());
    }
  }
  // A multiple of 0 is treated as absent, which keeps encode from dividing by zero.
  if (auto m = TRY(optional_unsigned(spec, "pad_to_multiple_of")); m && *m > 0) p.multiple_of = *m;
  // Every encoding is padded to these lengths, so they are bounded before anything is allocated.
  for (const auto& length : {p.fixed_length, p.multiple_of}) {
    if (length && *length > kMaxPaddedLength) {
      return errors::fail("a padding length of {} is past the limit of {}", *length,
                          kMaxPaddedLength);
    }
  }
  p.direction = TRY(read_direction(spec));
  const Json* pad_id = find(spec, "pad_id");
  p.pad_id = pad_id ? TRY(token_id(*pad_id, "pad_id")) : 0;
  const Json* pad_type_id = find(spec, "pad_type_id");
  p.pad_type_id = pad_type_id ? TRY(token_id(*pad_type_id, "pad_type_id")) : 0;
  p.pad_token = TRY(string_or(spec, "pad_token", "[PAD]"));
  return p;
}

}  // namespace

class Pipeline {
 public:
  static errors::Result<std::unique_ptr<const Pipeline>> load(const Json& doc);

  errors::Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
  errors::Result<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special) const;

  std::size_t vocab_size(bool with_added) const {
    // Added tokens that the model already knows are not counted twice; see the count made in load.
    return model_->vocab().size() + (with_added ? added_outside_model_ : 0);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(std::uint32_t id) const {
    // Added tokens take precedence over the model's vocabulary, here as in decode and token_to_id.
    // The returned pointer refers to storage inside the pipeline.
    if (const AddedToken* added = added_.by_id(id)) return &added->content;
    return model_->vocab().token(id);
  }

 private:
  errors::Status encode_text(const Segment& segment, Encoding& out) const;

  // The normalizer, pre-tokenizer, post-processor and decoder are null when the document has no
  // such section, so each use tests for that. Only the model is required by load and used without
  // a test.
  std::unique_ptr<Normalizer> normalizer_;
  std::unique_ptr<PreTokenizer> pre_tokenizer_;
  std::unique_ptr<Model> model_;
  std::unique_ptr<PostProcessor> post_processor_;
  std::unique_ptr<Decoder> decoder_;
  AddedVocabulary added_;
  std::size_t added_outside_model_ = 0;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

errors::Result<std::unique_ptr<const Pipeline>> Pipeline::load(const Json& doc) {
  using namespace json_fields;
  if (!doc.is_object())
    return errors::fail("a tokenizer.json document is an object, not {}", kind(doc));
  auto p = std::make_unique<Pipeline>();
  if (const Json* spec = find(doc, "normalizer")) {
    p->normalizer_ = TRY(with_context(load_normalizer(*spec), "normalizer"));
  }
  if (const Json* spec = find(doc, "pre_tokenizer")) {
    p->pre_tokenizer_ = TRY(with_context(load_pre_tokenizer(*spec), "pre_tokenizer"));
  }
  const Json* model = find(doc, "model");
  if (!model) return errors::fail("missing field \"model\"");
  p->model_ = TRY(with_context(load_model(*model), "model"));
  if (const Json* spec = find(doc, "post_processor")) {
    p->post_processor_ = TRY(with_context(load_post_processor(*spec), "post_processor"));
  }
  if (const Json* spec = find(doc, "decoder")) {
    p->decoder_ = TRY(with_context(load_decoder(*spec), "decoder"));
  }
  if (const Json* list = find(doc, "added_tokens")) {
    // Needs the normalizer, so that section has to be loaded before the added tokens.
    p->added_ = TRY(AddedVocabulary::from_json(*list, p->normalizer_.get()));
  }
  std::unordered_map<std::string_view, bool> counted;
  for (const AddedToken& t : p->added_.tokens()) {
    // Counts each content once, and only if the model lacks it. With 100 model entries, one added
    // token the model knows and one unknown token listed twice, the count is 1 and
    // vocab_size(true) is 101. It must run after both the model and the added tokens are loaded.
    if (!p->model_->vocab().id(t.content) && counted.emplace(t.content, true).second) {
      ++p->added_outside_model_;
    }
  }
  if (const Json* spec = find(doc, "truncation")) {
    p->truncation_ = TRY(with_context(read_truncation(*spec), "truncation"));
  }
  if (const Json* spec = find(doc, "padding")) {
    p->padding_ = TRY(with_context(read_padding(*spec), "padding"));
  }
  return std::unique_ptr<const Pipeline>(std::move(p));
}

std::optional<std::uint32_t> Pipeline::token_to_id(std::string_view token) const {
  // If two added tokens share a content, the first in the list wins.
  for (const AddedToken& t : added_.tokens()) {
    if (t.content == token) return t.id;
  }
  return model_->vocab().id(token);
}

// Handles a stretch in which the raw split found no added token, and appends to `out` so that
// stretches follow each other in text order. It fills only ids and tokens; encode sizes the other
// vectors once all stretches are done.
errors::Status Pipeline::encode_text(const Segment& segment, Encoding& out) const {
  auto push = [&](std::uint32_t id, std::string token) {
    out.ids.push_back(id);
    out.tokens.push_back(std::move(token));
  };
  std::string normalized = segment.text;
  if (normalizer_) normalized = TRY(normalizer_->normalize(segment.text));
  std::vector<Token> tokens;
  // The second search for added tokens, this time on the normalized text. A match goes out with
  // its own id and never reaches the pre-tokenizer or the model.
  for (Segment& part : added_.split_normalized(normalized, segment.at_start)) {
    if (part.added_id) {
      push(*part.added_id, std::move(part.text));
      continue;
    }
    // Without a pre-tokenizer the whole part goes to the model as a single word.
    std::vector<Piece> words{{std::move(part.text), part.at_start}};
    if (pre_tokenizer_) TRYV(pre_tokenizer_->pre_tokenize(words));
    for (const Piece& word : words) {
      if (word.text.empty()) continue;
      // The buffer is shared by all words; emptying it keeps one word's tokens from being pushed
      // again with the next.
      tokens.clear();
      TRYV(model_->tokenize(word.text, tokens));
      for (Token& t : tokens) push(t.id, std::move(t.text));
    }
  }
  return {};
}

errors::Result<Encoding> Pipeline::encode(std::string_view text, bool add_special_tokens) const {
  if (!unicode::is_valid_utf8(text)) return errors::fail("the text to encode is not valid UTF-8");
  Encoding enc;
  // Added tokens found in the raw text are taken out before the normalizer could change them.
  for (const Segment& segment : added_.split_raw(text, true)) {
    if (segment.added_id) {
      enc.ids.push_back(*segment.added_id);
      enc.tokens.push_back(segment.text);
      continue;
    }
    TRYV(encode_text(segment, enc));
  }
  // From here on the five vectors run in parallel, one entry per token, so any later step that
  // changes the length must change all of them alike.
  enc.type_ids.assign(enc.ids.size(), 0);
  enc.special_tokens_mask.assign(enc.ids.size(), 0);
  enc.attention_mask.assign(enc.ids.size(), 1);

  if (truncation_) {
    // Room for the framing tokens is set aside first, because they are added after the cut and the
    // total must still fit max_length.
    const std::size_t reserved =
        add_special_tokens && post_processor_ ? post_processor_->added_tokens() : 0;
    // Keeps the unsigned subtraction below from wrapping. A max_length equal to `reserved` is
    // accepted and keeps no text tokens at all.
    if (truncation_->max_length < reserved) {
      return errors::fail("truncation to {} tokens leaves no room for the {} special tokens",
                          truncation_->max_length, reserved);
    }
    const std::size_t keep = truncation_->max_length - reserved;
    if (enc.ids.size() > keep) {
      // With max_length 8, 2 reserved and 10 ids, keep is 6 and drop is 4: Right keeps the first 6
      // ids, Left the last 6.
      const std::size_t drop = enc.ids.size() - keep;
      auto cut = [&](auto& v) {
        if (truncation_->direction == Direction::Right) {
          v.resize(keep);
        } else {
          v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
        }
      };
      cut(enc.ids);
      cut(enc.tokens);
      cut(enc.type_ids);
      cut(enc.special_tokens_mask);
      cut(enc.attention_mask);
    }
  }
  // Runs after truncation, so the tokens it adds are not cut off, and before padding, so they
  // count towards the padded length.
  if (add_special_tokens && post_processor_) post_processor_->process(enc);

  if (padding_) {
    // A single text is its own longest, so without a fixed length only multiple_of can cause
    // padding. 10 ids with a multiple of 8 leave a remainder of 2, and the target becomes 16.
    std::size_t target = padding_->fixed_length.value_or(enc.ids.size());
    if (padding_->multiple_of && target % *padding_->multiple_of != 0) {
      target += *padding_->multiple_of - target % *padding_->multiple_of;
    }
    // Padding only lengthens: an encoding already past the target stays as it is.
    if (target > enc.ids.size()) {
      const std::size_t n = target - enc.ids.size();
      auto pad = [&](auto& v, auto value) {
        auto at = padding_->direction == Direction::Right ? v.end() : v.begin();
        v.insert(at, n, value);
      };
      pad(enc.ids, padding_->pad_id);
      pad(enc.tokens, padding_->pad_token);
      pad(enc.type_ids, padding_->pad_type_id);
      // Padding counts as special and is masked out of attention.
      pad(enc.special_tokens_mask, std::uint8_t{1});
      pad(enc.attention_mask, std::uint8_t{0});
    }
  }
  return enc;
}

errors::Result<std::string> Pipeline::decode(std::span<const std::uint32_t> ids,
                                             bool skip_special) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::uint32_t id : ids) {
    if (const AddedToken* added = added_.by_id(id)) {
      // Only added tokens marked special are skipped; a token known just to the model is always
      // kept. An id that neither side knows is dropped without an error.
      if (skip_special && added->special) continue;
      tokens.push_back(added->content);
    } else if (const std::string* token = model_->vocab().token(id)) {
      tokens.push_back(*token);
    }
  }
  // With no decoder the tokens are joined by single blanks, so the original spacing is not
  // restored.
  if (!decoder_) {
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += tokens[i];
    }
    return joined;
  }
  // The decoder works on the token list itself. The results are then joined with nothing in
  // between, so any blank in the output has to be in the tokens by now.
  TRYV(decoder_->decode_chain(tokens));
  std::string out;
  for (const std::string& t : tokens) out += t;
  return out;
}

// The special members are defined at a point where Pipeline is complete, which deleting through
// unique_ptr requires. A moved-from Tokenizer holds no pipeline and may only be assigned to or
// destroyed, since the other methods dereference it unchecked.
Tokenizer::Tokenizer(std::unique_ptr<const Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

errors::Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  try {
    Json doc = Json::parse(json.begin(), json.end());
    return Tokenizer(TRY(Pipeline::load(doc)));
  } catch (const Json::exception& e) {
    // bad_alloc derives from std::exception, so its handler has to come before the general one to
    // give its own message.
    return errors::fail("{}", e.what());
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while reading the tokenizer");
  } catch (const std::exception& e) {
    return errors::fail("{}", e.what());
  }
}

errors::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // The deleter closes the file on every return path, and unique_ptr does not call it when fopen
  // gave null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return errors::last_os_error();
  std::string text;
  char buffer[1 << 16];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short read means end of file or an error, and ferror below tells them apart. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return errors::last_os_error();
  return from_json(text);
}

errors::Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  try {
    return pipeline_->encode(text, add_special_tokens);
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while encoding");
  } catch (const std::exception& e) {
    return errors::fail("cannot encode: {}", e.what());
  }
}

errors::Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids,
                                              bool skip_special_tokens) const {
  try {
    return pipeline_->decode(ids, skip_special_tokens);
  } catch (const std::bad_alloc&) {
    return errors::fail("out of memory while decoding");
  } catch (const std::exception& e) {
    return errors::fail("cannot decode: {}", e.what());
  }
}

std::size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  return pipeline_->vocab_size(with_added_tokens);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  return pipeline_->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  const std::string* token = pipeline_->id_to_token(id);
  if (!token) return std::nullopt;
  // Returns a copy, so the result stays valid after the tokenizer is gone.
  return *token;
}

}  // namespace tokenizers
