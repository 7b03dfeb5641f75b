// HTTP/1.1 connections: one session object per connection, asynchronous throughout.
#pragma once

#include <string>

#include "connection.h"

namespace fenwyn_tts::server {

// Serves the requests of one HTTP/1.1 connection; `initial` holds bytes already read from it.
void start_http1(Socket socket, std::string initial, ConnectionHost& host);

}  // namespace fenwyn_tts::server
