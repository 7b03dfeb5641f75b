// Unigram: a word is cut into the pieces of highest total score (the Viterbi best path over all
// pieces that match at each position). The rules follow sentencepiece so that a converted model
// encodes exactly as the original: path scores are sums in double precision; at a tie the path
// found first (the one whose last piece starts earliest) stays; where no piece covers a character,
// that character alone is unknown with the score of the lowest piece minus 10; neighbouring unknown
// characters become one unknown token, or their bytes' tokens with byte fallback.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>

#include "model.h"
#include "prefix_trie.h"
#include "unicode.h"

namespace tokenizers {

namespace {

constexpr double kUnknownPenalty = 10.0;

class Unigram final : public Model {
 public:
  Unigram(Vocab vocab, std::vector<double> scores, std::optional<std::uint32_t> unk_id,
          bool byte_fallback)
      : Model(std::move(vocab)),
        scores_(std::move(scores)),
        unk_id_(unk_id),
        byte_fallback_(byte_fallback) {
    double min_score = 0.0;
    bool any = false;
    std::vector<std::pair<std::string, std::uint32_t>> pieces;
    pieces.reserve(scores_.size());
    for (std::uint32_t id = 0; id < scores_.size(); ++id) {
      if (!any || scores_[id] < min_score) min_score = scores_[id];
      any = true;
      const std::string& piece = *vocab_.token(id);
      // The unknown token and byte tokens stand for text that no piece covers; they are never
      // matched as text themselves.
      if (unk_id_ && id == *unk_id_) continue;
      if (byte_fallback_ && is_byte_token(piece)) continue;
      pieces.emplace_back(piece, id);
    }
    unknown_score_ = min_score - kUnknownPenalty;
    trie_ = PrefixTrie(std::move(pieces));
    if (byte_fallback_) {
      for (unsigned b = 0; b < 256; ++b)
        byte_ids_[b] = vocab_.id(byte_token(static_cast<std::uint8_t>(b)));
    }
  }

  errors::Status tokenize(std::string_view word, std::vector<Token>& out) const override {
    struct Node {
      double score = 0.0;
      std::size_t start = 0;
      std::uint32_t id = 0;
      bool reached = false;
      bool unknown = false;
    };
    std::vector<Node> best(word.size() + 1);
    best[0].reached = true;
    for (std::size_t start = 0; start < word.size();) {
      const std::size_t char_end = start + unicode::char_length(word, start);
      const double base = best[start].score;
      bool covers_char = false;
      auto offer = [&](std::size_t end, double score, std::uint32_t id, bool unknown) {
        Node& n = best[end];
        if (!n.reached || score > n.score) n = {score, start, id, true, unknown};
      };
      trie_.for_each_prefix(word.substr(start), [&](std::size_t length, std::uint32_t id) {
        offer(start + length, base + scores_[id], id, false);
        if (start + length == char_end) covers_char = true;
      });
      if (!covers_char) offer(char_end, base + unknown_score_, 0, true);
      start = char_end;
    }

    // Back from the end: the pieces in reverse, neighbouring unknowns joined.
    struct Span {
      std::size_t begin, end;
      std::uint32_t id;
      bool unknown;
    };
    std::vector<Span> spans;
    for (std::size_t end = word.size(); end > 0;) {
      const Node& n = best[end];
      if (n.unknown && !spans.empty() && spans.back().unknown) {
        spans.back().begin = n.start;
      } else {
        spans.push_back({n.start, end, n.id, n.unknown});
      }
      end = n.start;
    }
    std::reverse(spans.begin(), spans.end());
    for (const Span& s : spans) {
      if (!s.unknown) {
        out.push_back(token_of(s.id));
      } else {
        TRYV(push_unknown(word.substr(s.begin, s.end - s.begin), out));
      }
    }
    return {};
  }

 private:
  static bool is_byte_token(std::string_view piece) {
    return piece.size() == 6 && piece.starts_with("<0x") && piece.ends_with(">") &&
           std::isxdigit(static_cast<unsigned char>(piece[3])) &&
           std::isxdigit(static_cast<unsigned char>(piece[4]));
  }

  errors::Status push_unknown(std::string_view text, std::vector<Token>& out) const {
    if (byte_fallback_) {
      const bool all = std::all_of(text.begin(), text.end(), [&](char b) {
        return byte_ids_[static_cast<std::uint8_t>(b)].has_value();
      });
      if (all) {
        for (char b : text) out.push_back(token_of(*byte_ids_[static_cast<std::uint8_t>(b)]));
        return {};
      }
    }
    if (!unk_id_) return errors::fail("no piece for \"{}\" and the model has no unk_id", text);
    out.push_back(token_of(*unk_id_));
    return {};
  }

  std::vector<double> scores_;  // by id
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  double unknown_score_ = 0.0;
  PrefixTrie trie_;
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
};

}  // namespace

errors::Result<std::unique_ptr<Model>> load_unigram(const Json& spec) {
  using namespace json_fields;
  const Json* list = TRY(array(spec, "vocab"));
  Vocab vocab;
  std::vector<double> scores;
  scores.reserve(list->size());
  if (list->size() > std::numeric_limits<std::uint32_t>::max())
    return errors::fail("vocab is too large");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return errors::fail("vocab[{}] must be [piece, score], not {}", i, entry.dump());
    }
    const double score = entry[1].get<double>();
    if (!std::isfinite(score)) return errors::fail("vocab[{}] has a score that is not finite", i);
    std::string piece = entry[0].get<std::string>();
    if (piece.empty()) return errors::fail("vocab[{}] is an empty piece", i);
    TRYV(vocab.add(std::move(piece), static_cast<std::uint32_t>(i)));
    scores.push_back(score);
  }
  const auto unk = TRY(optional_unsigned(spec, "unk_id"));
  if (unk && *unk >= scores.size()) {
    return errors::fail("unk_id {} is past the vocabulary of {} pieces", *unk, scores.size());
  }
  std::optional<std::uint32_t> unk_id;
  if (unk) unk_id = static_cast<std::uint32_t>(*unk);
  const bool byte_fallback = TRY(boolean_or(spec, "byte_fallback", false));
  return std::make_unique<Unigram>(std::move(vocab), std::move(scores), unk_id, byte_fallback);
}

}  // namespace tokenizers
