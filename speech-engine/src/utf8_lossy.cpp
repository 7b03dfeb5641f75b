#include "utf8_lossy.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace fenwyn_tts {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the code point (or of the ill-formed maximal subpart) at `pos`, and whether it is
// well-formed. ICU's macro takes 32-bit offsets; a sequence is at most four bytes, so a window
// of four keeps any input size safe.
struct Step {
  std::size_t length;
  bool valid;
};

Step step_at(std::string_view bytes, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s, i, window, c);
  return {static_cast<std::size_t>(i), c >= 0};
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = step_at(bytes, pos);
    if (!step.valid) return false;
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
    if (!step.valid) {
      out.append(bytes.substr(run, pos - run));
      out.append(kReplacement);
      run = pos + step.length;
    }
    pos += step.length;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace fenwyn_tts
