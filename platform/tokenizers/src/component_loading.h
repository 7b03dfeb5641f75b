// The two shapes every component family of the file shares: a component chosen by its "type"
// among the types the family implements, and a Sequence listing components of the family.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json_fields.h"

namespace tokenizers {

// Loads the component `spec` of the family `family` ("normalizer"); a type outside `types`
// fails before `load_known(spec, type)` is asked.
template <typename T, typename LoadKnown>
errors::Result<std::unique_ptr<T>> load_component(const Json& spec, std::string_view family,
                                                  std::span<const std::string_view> types,
                                                  LoadKnown&& load_known) {
  const std::string type = TRY(json_fields::type(spec));
  if (std::ranges::find(types, type) == types.end()) {
    return errors::fail("{} type \"{}\" is not supported", family, type);
  }
  return with_context(load_known(spec, type), fmt::format("{} {}", type, family));
}

// Sequences inside sequences are read recursively; the bound keeps a hostile file from
// exhausting the stack.
inline constexpr int kMaxNesting = 32;
inline thread_local int nesting_depth = 0;

// The components of the array member `key`, each loaded by `load`.
template <typename T, typename Load>
errors::Result<std::vector<std::unique_ptr<T>>> load_list(const Json& spec, std::string_view key,
                                                          Load&& load) {
  struct Nested {
    Nested() { ++nesting_depth; }
    ~Nested() { --nesting_depth; }
  } nested;
  if (nesting_depth > kMaxNesting) {
    return errors::fail("sequences are nested more than {} deep", kMaxNesting);
  }
  const Json* list = TRY(json_fields::array(spec, key));
  std::vector<std::unique_ptr<T>> items;
  for (std::size_t i = 0; i < list->size(); ++i) {
    items.push_back(TRY(with_context(load((*list)[i]), fmt::format("{}[{}]", key, i))));
  }
  return items;
}

}  // namespace tokenizers
