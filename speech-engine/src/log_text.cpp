#include "log_text.h"

#include <fmt/format.h>

#include "utf8_lossy.h"

namespace fenwyn_tts::server {

namespace {

// Appends the escape of one control character, or nothing and false when `c` is none.
bool append_control_escape(std::string& out, unsigned c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default: break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    return true;
  }
  return false;
}

// Escapes control characters in well-formed UTF-8; C1 controls are the two-byte sequences
// C2 80 to C2 9F.
std::string escape_controls(std::string_view utf8, bool quote_specials) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (quote_specials && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == 0xC2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_control_escape(out, next);
        ++i;
        continue;
      }
    }
    if (c < 0x80 && append_control_escape(out, c)) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '"' || c == '\'' || c == '<' || c == '>';
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  return escape_controls(to_utf8_lossy(text), false);
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::string_view authority = text.substr(start, end - start);
    out.append(text.substr(pos, start - pos));
    const std::size_t at = authority.rfind('@');
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string loggable(std::string_view text) { return escape_for_log(redact_url_credentials(text)); }

std::string debug_quoted(std::string_view text) {
  return "\"" + escape_controls(to_utf8_lossy(text), true) + "\"";
}

}  // namespace fenwyn_tts::server
