// The two GET endpoints besides speech: the web page (one self-contained document served from
// memory) and the health probe.
#pragma once

#include <string>
#include <string_view>

#include "response.h"

namespace fenwyn_tts::server {

// The placeholder that stands, once, for the initial content of the page's text area.
inline constexpr std::string_view kDefaultTextPlaceholder = "DEFAULT_TEXT_PROMPT";

// The stored page, placeholder included.
std::string_view page_template();

// The page with every placeholder replaced by the greeting for `display_path` (the display path
// of the loaded configuration's origin), inserted unchanged.
std::string render_page(std::string_view display_path);

// 200, text/html; charset=utf-8, the rendered page.
Response root_response(std::string_view display_path);

// 200, application/json, {"status":"healthy"}.
Response health_response();

}  // namespace fenwyn_tts::server
