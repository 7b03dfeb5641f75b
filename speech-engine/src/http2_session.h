// Cleartext HTTP/2 connections (prior knowledge) through nghttp2: one session object per
// connection, many streams, asynchronous throughout.
#pragma once

#include <string>

#include "connection.h"

namespace fenwyn_tts::server {

// The 24 bytes every HTTP/2 client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection; `initial` holds bytes already read from it (the preface).
void start_http2(Socket socket, std::string initial, ConnectionHost& host);

}  // namespace fenwyn_tts::server
