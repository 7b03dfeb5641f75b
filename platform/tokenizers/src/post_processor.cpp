/*
 * Adds special tokens around a finished encoding, as described by a JSON template. At load time
 * the table of special tokens is read first, then the template items are parsed and resolved
 * against it, so that processing needs no lookups and cannot fail on an unknown name. Processing
 * rebuilds the encoding item by item, and its parallel arrays must grow together. Processors can
 * also be chained, each one working on the result of the previous one.
 */
#include "post_processor.h"

#include "component_loading.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace tokenizers {

namespace {

// Frames the sequence by the single-sequence template: each item is the sequence itself or the
// ids of one special token, each with its type id.
class TemplateProcessing final : public PostProcessor {
 public:
  // ids and tokens run in parallel and have the same length; both are empty for a sequence item.
  struct Item {
    bool sequence;                    // $A, or a special token
    std::vector<std::uint32_t> ids;   // of the special token
    std::vector<std::string> tokens;  // of the special token
    std::uint32_t type_id;
  };
  explicit TemplateProcessing(std::vector<Item> single) : single_(std::move(single)) {}

  // Sequence items hold no ids, so they add nothing to the sum: "[CLS] $A [SEP]" with one id per
  // special token gives 2.
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const Item& item : single_) n += item.ids.size();
    return n;
  }

  void process(Encoding& encoding) const override {
    // Built apart from the input, because the sequence item may come after special tokens and
    // still has to read the original arrays.
    Encoding out;
    for (const Item& item : single_) {
      if (item.sequence) {
        for (std::size_t i = 0; i < encoding.ids.size(); ++i) {
          out.ids.push_back(encoding.ids[i]);
          out.tokens.push_back(std::move(encoding.tokens[i]));
          // The type id comes from the template and replaces the one in the encoding, while both
          // masks are carried over from it.
          out.type_ids.push_back(item.type_id);
          out.special_tokens_mask.push_back(encoding.special_tokens_mask[i]);
          out.attention_mask.push_back(encoding.attention_mask[i]);
        }
        continue;
      }
      for (std::size_t i = 0; i < item.ids.size(); ++i) {
        out.ids.push_back(item.ids[i]);
        out.tokens.push_back(item.tokens[i]);
        out.type_ids.push_back(item.type_id);
        // Tokens added by the template are marked as special and are attended to like the text
        // itself.
        out.special_tokens_mask.push_back(1);
        out.attention_mask.push_back(1);
      }
    }
    encoding = std::move(out);
  }

 private:
  std::vector<Item> single_;
};

// Byte-level post-processing only moves character offsets, which these encodings do not carry.
class ByteLevel final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(Encoding&) const override {}
};

// Runs the steps in order on the same encoding, so a later template wraps what an earlier one has
// added. The numbers of added tokens therefore sum up.
class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    for (const auto& step : steps_) n += step->added_tokens();
    return n;
  }
  void process(Encoding& encoding) const override {
    for (const auto& step : steps_) step->process(encoding);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// One name in a template can stand for several ids, each with its own text at the same index.
struct SpecialToken {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

// Reads the table keyed by the names that templates use. A missing table is an empty one, so a
// template made of $A alone needs none.
errors::Result<std::map<std::string, SpecialToken, std::less<>>> read_special_tokens(
    const Json& spec) {
  std::map<std::string, SpecialToken, std::less<>> specials;
  const Json* map = json_fields::find(spec, "special_tokens");
  if (!map) return specials;
  if (!map->is_object()) return errors::fail("special_tokens must be an object");
  for (const auto& [name, entry] : map->items()) {
    // A lambda, so that a TRY inside it returns here and the error gets the name of the special
    // token before it leaves the function.
    auto read = [&]() -> errors::Result<SpecialToken> {
      SpecialToken token;
      const Json* ids = TRY(json_fields::array(entry, "ids"));
      const Json* tokens = TRY(json_fields::array(entry, "tokens"));
      // The loop below indexes both arrays with one counter, so their lengths must agree first.
      if (ids->size() != tokens->size()) {
        return errors::fail("{} ids but {} tokens", ids->size(), tokens->size());
      }
      for (std::size_t i = 0; i < ids->size(); ++i) {
        token.ids.push_back(TRY(json_fields::token_id((*ids)[i], "an id")));
        if (!(*tokens)[i].is_string()) return errors::fail("tokens must be strings");
        token.tokens.push_back((*tokens)[i].get<std::string>());
      }
      return token;
    };
    specials.emplace(name, TRY(with_context(read(), fmt::format("special token \"{}\"", name))));
  }
  return specials;
}

// A template item: {"Sequence": {"id": "A", "type_id": 0}} or {"SpecialToken": {"id": "[CLS]",
// "type_id": 0}}, or the short form "$A", "$A:1", "[CLS]", "[CLS]:1".
errors::Result<std::pair<bool, std::string>> read_item(const Json& item, std::uint32_t& type_id) {
  // Returns whether the item is a sequence, along with its name, and sets type_id. "$A:1" gives
  // true, "A" and 1; "[CLS]" gives false, "[CLS]" and 0.
  if (item.is_string()) {
    std::string text = item.get<std::string>();
    type_id = 0;
    // Only digits after the last colon count as a type id, so "[CLS]:" or "a:b" stays a plain
    // name. The limit of nine digits keeps the value at 999999999 or less, which fits 32 bits and
    // cannot make stoul throw. A token whose own name ends like "x:1" needs the object form.
    if (auto colon = text.rfind(':'); colon != std::string::npos && colon + 1 < text.size() &&
                                      std::all_of(text.begin() + colon + 1, text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; }) &&
                                      text.size() - colon - 1 <= 9) {
      type_id = static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)));
      text.resize(colon);
    }
    if (text.starts_with('$')) {
      const std::string id = text.substr(1);
      // A bare "$" means $A.
      return std::pair{true, id.empty() ? std::string("A") : id};
    }
    return std::pair{false, text};
  }
  for (const char* kind : {"Sequence", "SpecialToken"}) {
    // For an item that is neither a string nor an object, find() gives nullptr both times and the
    // error at the end reports it.
    if (const Json* body = json_fields::find(item, kind)) {
      const std::string id = TRY(json_fields::string(*body, "id"));
      const std::uint64_t type = TRY(json_fields::unsigned_or(*body, "type_id", 0));
      // Tested before the cast, which would turn 4294967296 into 0.
      if (type > std::numeric_limits<std::uint32_t>::max())
        return errors::fail("type_id {} is too large", type);
      type_id = static_cast<std::uint32_t>(type);
      return std::pair{std::string_view(kind) == "Sequence", id};
    }
  }
  return errors::fail("a template item must be a Sequence or a SpecialToken, not {}", item.dump());
}

// Resolves the "single" template into items that own their ids and texts, so the table of special
// tokens can go away when loading ends.
errors::Result<std::unique_ptr<PostProcessor>> load_template(const Json& spec) {
  const auto specials = TRY(read_special_tokens(spec));
  const Json* single = json_fields::find(spec, "single");
  if (!single) return errors::fail("missing field \"single\"");
  std::vector<TemplateProcessing::Item> items;
  // Shared by both ways of writing the template, so each item gets the same checks.
  auto add = [&](const Json& raw) -> errors::Status {
    std::uint32_t type_id = 0;
    auto parsed = read_item(raw, type_id);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    const std::string& id = parsed->second;
    if (parsed->first) {
      // A single sequence is $A (also written $0); $B belongs to pairs only.
      if (id != "A" && id != "0") return errors::fail("the single template names sequence ${}", id);
      items.push_back({true, {}, {}, type_id});
      return {};
    }
    auto it = specials.find(id);
    // An unknown name fails at load time; process() has no way to report it.
    if (it == specials.end())
      return errors::fail("the template names \"{}\", which special_tokens lacks", id);
    items.push_back({false, it->second.ids, it->second.tokens, type_id});
    return {};
  };
  if (single->is_string()) {
    // The short form written as one string of blank-separated items.
    std::string text = single->get<std::string>();
    std::size_t pos = 0;
    while (pos < text.size()) {
      // The last item has no blank after it, so npos is cut down to the text size. In "[CLS] $A"
      // the items span 0 to 5 and 6 to 8, then pos becomes 9 and the loop ends.
      const std::size_t end = std::min(text.find(' ', pos), text.size());
      // Repeated blanks give end equal to pos and are skipped. Wrapping the piece as a JSON string
      // sends it through the short form of read_item. A token name that contains a blank would be
      // split here, so it has to be given in the array form.
      if (end > pos) TRYV(add(Json(text.substr(pos, end - pos))));
      pos = end + 1;
    }
  } else if (single->is_array()) {
    for (const Json& raw : *single) TRYV(add(raw));
  } else {
    return errors::fail("single must be an array or a string");
  }
  return std::make_unique<TemplateProcessing>(std::move(items));
}

errors::Result<std::unique_ptr<PostProcessor>> load_known(const Json& spec,
                                                          const std::string& type) {
  if (type == "TemplateProcessing") return load_template(spec);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Sequence") {
    // Nested processors go through the public loader, so a Sequence may hold another Sequence.
    return std::make_unique<Sequence>(
        TRY(load_list<PostProcessor>(spec, "processors", load_post_processor)));
  }
  return errors::fail("no loader for {}", type);
}

// Must match the branches of load_known, which answers a name it has no branch for with an error.
constexpr std::string_view kTypes[] = {"TemplateProcessing", "ByteLevel", "Sequence"};

}  // namespace

errors::Result<std::unique_ptr<PostProcessor>> load_post_processor(const Json& spec) {
  return load_component<PostProcessor>(spec, "post-processor", kTypes, load_known);
}

}  // namespace tokenizers
