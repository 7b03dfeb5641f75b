/*
 * Finds the YAML text of a configuration and rewrites it to point at local files. config_text
 * takes the text from a location or from the built-in table. local_config_yaml then edits it as a
 * node tree, emits it again and passes the result through Config::parse before handing it out.
 */
#include "local_config.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config.h"
#include "download.h"

namespace fenwyn_tts::checkpoint {

errors::Result<std::string> local_config_yaml(
    std::string_view yaml, const std::filesystem::path& weights,
    const std::optional<std::filesystem::path>& tokenizer) {
  std::string out;
  // yaml-cpp and std::filesystem::absolute report failure by throwing; the two handlers turn that
  // into an error result for the caller.
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    root["weights_path"] = std::filesystem::absolute(weights).string();
    root.remove("weights_path_without_voice_cloning");
    if (root["flow_lm"]) root["flow_lm"].remove("weights_path");
    if (root["tovu"]) root["tovu"].remove("weights_path");
    if (tokenizer) {
      // A yaml-cpp node is a handle into the tree, so assignments through `table` change `root`
      // itself.
      YAML::Node table = root["flow_lm"]["lookup_table"];
      table["tokenizer_path"] = std::filesystem::absolute(*tokenizer).string();
      table["tokenizer"] = "tokenizers";
    }
    YAML::Emitter emitter;
    emitter << root;
    if (!emitter.good())
      return errors::fail("cannot write the configuration: {}", emitter.GetLastError());
    out = std::string(emitter.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return errors::fail("cannot rewrite the configuration: {}", e.what());
  } catch (const std::exception& e) {
    return errors::fail("cannot rewrite the configuration: {}", e.what());
  }
  auto checked = Config::parse(out);
  if (!checked) {
    return std::unexpected(
        std::move(checked).error().context("the rewritten configuration is invalid"));
  }
  return out;
}

errors::Result<std::string> config_text(const std::optional<std::string>& language,
                                        const std::optional<std::string>& location) {
  // A location takes precedence over a language when both are given.
  if (location) {
    const std::filesystem::path local = TRY(download_if_necessary(*location));
    std::ifstream in(local, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file ends up here too, because inserting no characters from a stream buffer sets
    // the fail bit of `text`.
    if (!in || !text) return errors::fail("cannot read {}", local.string());
    return text.str();
  }
  const std::string_view name = language ? std::string_view(*language) : "english";
  for (const auto& entry : config::BUILTIN_CONFIGS) {
    if (entry.name == name) return std::string(entry.yaml);
  }
  return errors::fail("no built-in configuration {:?}", name);
}

}  // namespace fenwyn_tts::checkpoint
