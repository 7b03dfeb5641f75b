// Files the tool writes appear whole or not at all: each is written under a temporary name beside
// its final one and renamed when complete, so an interrupted build never leaves a truncated file
// that a later build would take as up to date.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "errors/error.h"

namespace fenwyn_tts::checkpoint {

// Runs `write` on "<path>.partial", then renames that file to `path`; on any failure the
// temporary file is removed and `path` is left as it was.
errors::Status write_whole(
    const std::filesystem::path& path,
    const std::function<errors::Status(const std::filesystem::path&)>& write);

// `text` as the whole content of `path`; failures read "cannot write {path}" over their cause.
errors::Status write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace fenwyn_tts::checkpoint
