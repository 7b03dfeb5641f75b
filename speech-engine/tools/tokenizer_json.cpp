/*
 * Builds a complete tokenizer.json text in memory from a fixed list of scored pieces. The list is
 * grown in one order (unknown token, bare word-start mark, pieces, characters), then cut or padded
 * to the requested count, and only then turned into JSON. A piece's position in the list is its
 * token id, so reordering the steps renumbers the tokens.
 */
#include "tokenizer_json.h"

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fenwyn_tts::checkpoint {

namespace {

constexpr std::string_view kWordStart = "\u2581";
// Far larger than any table of a real configuration, and small enough to build quickly.
constexpr std::uint64_t kMaxTokens = 1'000'000;

nlohmann::json metaspace() {
  return {{"type", "Metaspace"},
          {"replacement", kWordStart},
          {"prepend_scheme", "always"},
          {"split", true}};
}

}  // namespace

errors::Result<std::string> character_tokenizer_json(std::uint64_t n_tokens) {
  if (n_tokens == 0 || n_tokens > kMaxTokens) {
    return errors::fail("a tokenizer of {} tokens cannot be made: 1 to {} are possible", n_tokens,
                        kMaxTokens);
  }
  // Scores: multi-character pieces beat their characters, characters beat nothing.
  std::vector<std::pair<std::string, double>> vocab = {{"<unk>", 0.0},
                                                       {std::string(kWordStart), -2.0}};
  // Unigram picks the split with the highest total score: the marked "the" costs -4, while the
  // marked "t" plus "he" costs -5.5 - 4 = -9.5.
  for (std::string_view piece :
       {"the", "a", "and", "to", "of", "is", "in", "it", "hello", "world"}) {
    vocab.emplace_back(std::string(kWordStart) + std::string(piece), -4.0);
  }
  for (std::string_view piece : {"th", "he", "in", "er", "an", "on", "re", "ing", "ed"}) {
    vocab.emplace_back(std::string(piece), -4.0);
  }
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (char c : letters) vocab.emplace_back(std::string(1, c), -5.0);
  for (char c : std::string_view(".,!?'\"-:;()")) vocab.emplace_back(std::string(1, c), -5.0);
  for (char c : letters) {
    // A second entry would give the same string two ids.
    if (c == 'a') continue;  // "\u2581a" is a piece above
    vocab.emplace_back(std::string(kWordStart) + c, -5.5);
  }
  // The uncut list has 155 entries. A smaller count drops entries from the end, and since the
  // count is at least 1, the unknown token stays at id 0.
  if (vocab.size() > n_tokens) vocab.resize(n_tokens);
  // The number in a filler's name is its own id, which keeps the names distinct; the first
  // possible one is filler_155.
  for (std::uint64_t i = vocab.size(); i < n_tokens; ++i) {
    vocab.emplace_back("<filler_" + std::to_string(i) + ">", -100.0);
  }

  nlohmann::json pieces = nlohmann::json::array();
  for (const auto& [piece, score] : vocab) pieces.push_back({piece, score});
  const nlohmann::json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {{{"id", 0},
         {"content", "<unk>"},
         {"single_word", false},
         {"lstrip", false},
         {"rstrip", false},
         {"normalized", false},
         {"special", true}}}},
      {"normalizer", nullptr},
      {"pre_tokenizer", metaspace()},
      {"post_processor", nullptr},
      {"decoder", metaspace()},
      {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}, {"byte_fallback", false}}},
  };
  return doc.dump(1) + "\n";
}

}  // namespace fenwyn_tts::checkpoint
