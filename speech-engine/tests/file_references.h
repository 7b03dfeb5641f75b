// Test support: how often this process still refers to a file, so that tests can check that
// nothing keeps a file open or mapped after it is done with it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fenwyn_tts::testing {

// Open descriptors and mapped regions of this process that refer to `path`.
inline int references_to(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(path.string())) ++n;
  }
  return n;
}

}  // namespace fenwyn_tts::testing
