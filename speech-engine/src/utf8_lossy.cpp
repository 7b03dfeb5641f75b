#include "utf8_lossy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace fenwyn_tts {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code point at `pos` (negative for an ill-formed maximal subpart) and its length in bytes.
// ICU's macro takes 32-bit offsets; a sequence is at most four bytes, so a window of four keeps
// any input size safe.
struct Step {
  std::size_t length;
  UChar32 code_point;
  bool valid() const { return code_point >= 0; }
};

Step step_at(std::string_view bytes, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, window, c);
  return {static_cast<std::size_t>(i), c};
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = step_at(bytes, pos);
    if (!step.valid()) return false;
    pos += step.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the pending run of well-formed bytes
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = step_at(bytes, pos);
    if (!step.valid()) {
      out.append(bytes.substr(run, pos - run));
      out.append(kReplacement);
      run = pos + step.length;
    }
    pos += step.length;
  }
  out.append(bytes.substr(run));
  return out;
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = step_at(text, pos);
    if (!step.valid() || !u_isUWhiteSpace(step.code_point)) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace fenwyn_tts
