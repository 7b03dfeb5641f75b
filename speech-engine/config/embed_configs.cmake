# Writes OUTPUT, a C++ source holding every *.yaml file of CONFIG_DIR as an entry of the built-in
# catalogue, named after the file and sorted by name, so the program needs no file beside it.
file(GLOB files "${CONFIG_DIR}/*.yaml")
list(SORT files)
set(body "")
set(count 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" text)
  string(FIND "${text}" ")fenwyn_yaml\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} holds the raw-string delimiter")
  endif()
  string(APPEND body "    {\"${name}\", R\"fenwyn_yaml(${text})fenwyn_yaml\"},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from speech-engine/config/*.yaml by embed_configs.cmake; do not edit.
#include \"config.h\"

namespace fenwyn_tts::config {
namespace {
constexpr BuiltinConfig kEntries[${count}] = {
${body}};
}  // namespace
const std::span<const BuiltinConfig> BUILTIN_CONFIGS(kEntries);
}  // namespace fenwyn_tts::config
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
