// Writes safetensors files in the format's canonical layout: the tensors sorted by dtype (widest
// first, so every tensor stays aligned to its element size) and then by name, packed back to back
// from offset 0; the header written without whitespace, "__metadata__" first when there is any,
// padded with blanks to a multiple of 8 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts::weights {

class SafetensorsWriter {
 public:
  // The values are taken over (move them in to avoid a copy); their count is checked against the
  // shape when the file is made.
  void add_f32(std::string name, std::vector<std::size_t> shape, std::vector<float> values);
  void add_i64(std::string name, std::vector<std::size_t> shape, std::vector<std::int64_t> values);
  void add_metadata(std::string key, std::string value);

  // The padded header (without the 8 length bytes). Fails when a tensor's value count does not
  // match its shape, a name is repeated or is "__metadata__", a name is not valid UTF-8, or the
  // header would exceed the format's limit.
  errors::Result<std::string> header() const;
  // The whole file in memory.
  errors::Result<std::vector<unsigned char>> serialize() const;
  // Creates (or truncates) `path` and writes the file; every failure reads "cannot write {path}"
  // over its cause. Nothing is written when the tensors do not make a valid file.
  errors::Status write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::vector<std::size_t> shape;
    std::variant<std::vector<float>, std::vector<std::int64_t>> values;
  };
  // Entries in file order, checked.
  errors::Result<std::vector<const Entry*>> layout() const;
  template <typename Sink>
  errors::Status emit(Sink&& sink) const;

  std::vector<Entry> entries_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace fenwyn_tts::weights
