// Request text on its way into the log: a client must not be able to forge log lines (control
// characters) or have secrets written out (credentials in a URL).
#pragma once

#include <string>
#include <string_view>

namespace fenwyn_tts::server {

// `text` as one log line: C0 and C1 control characters and DEL escaped (\n, \r, \t, \0, or
// \u{..}); invalid UTF-8 is replaced by U+FFFD. Everything else, backslashes included, stays.
std::string escape_for_log(std::string_view text);

// `text` with the user information ("user:password@") removed from the authority of every URL
// it contains ("scheme://user:password@host/..." becomes "scheme://host/...").
std::string redact_url_credentials(std::string_view text);

// Request text fit for the log: credentials removed, control characters escaped.
std::string loggable(std::string_view text);

// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace fenwyn_tts::server
