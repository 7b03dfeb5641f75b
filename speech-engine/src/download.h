// Location strings: every input file the engine reads (configuration, weights, tokenizer, voice)
// is named by one. "http://" and "https://" locations are URLs, fetched once into the engine's own
// cache folder; "hf://<owner>/<repo>/<file>[@revision]" locations are files of the model hub,
// fetched by the hub client into its cache; anything else is a local path, used unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace fenwyn_tts {

enum class LocationKind { Url, Hub, Local };

// The form of a location string, by exact, case-sensitive prefix.
LocationKind location_kind(std::string_view location);

// A hub location taken apart.
struct HubPath {
  std::string repo_id;                  // "owner/repo"
  std::string file;                     // path of the file in the repository, "/" allowed
  std::optional<std::string> revision;  // none: the repository's default branch
};

// Splits a location that begins with "hf://". Fewer than three "/"-separated pieces after the
// prefix fail with the "should look like" message. The file part is not checked here.
errors::Result<HubPath> parse_hub_path(std::string_view location);

// The part of a location that names the file: for a hub location the text before its first "@"
// (the revision separator), for any other location the whole text.
std::string_view location_without_revision(std::string_view location);

// The file extension of a URL with its dot (".wav"), or empty: taken from the last component of
// the path, query and fragment cut off first.
std::string url_extension(std::string_view url);

// The name a URL is cached under: the SHA-256 digest of the URL's bytes in lower-case hexadecimal,
// followed by its extension.
std::string url_cache_name(std::string_view url);

// Turns a location string into a local path, fetching the file first when it is remote. Blocks
// until the file is local. A local path comes back unchanged, whether or not it exists.
errors::Result<std::filesystem::path> download_if_necessary(std::string_view location);

}  // namespace fenwyn_tts
