// UTF-8 checks for text that arrives from outside (command-line arguments, form fields).
#pragma once

#include <string>
#include <string_view>

namespace fenwyn_tts {

// True when `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence (each maximal subpart) replaced by U+FFFD, so
// decoding never fails and well-formed text comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace fenwyn_tts
