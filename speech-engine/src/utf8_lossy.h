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

// True when `text` is empty or holds only characters of the Unicode White_Space property; an
// ill-formed sequence is not white space.
bool is_blank(std::string_view text);

}  // namespace fenwyn_tts
