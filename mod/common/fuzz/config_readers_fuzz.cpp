// libFuzzer target of the configuration file readers: any bytes must give a
// table or an error, never a crash, a hang or unbounded memory.
//
// Input: the first byte picks the format (TOML, JSON, YAML, INI, RON, JSON5);
// the rest is the file's content, as the loader hands it over (byte-order
// mark dropped, invalid UTF-8 replaced).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qorvane/common/config_formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qorvane::common::config;
  if (size == 0) return 0;
  constexpr FileFormat kFormats[] = {FileFormat::Toml, FileFormat::Json, FileFormat::Yaml,
                                     FileFormat::Ini,  FileFormat::Ron,  FileFormat::Json5};
  const FileFormat format = kFormats[data[0] % 6];
  const std::string text = sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  auto parsed = parse_config_text(format, text);
  if (parsed.ok()) {
    // The result is a table whose rendering terminates.
    if (!parsed.value().is_table()) __builtin_trap();
    (void)debug_text(parsed.value());
  }
  return 0;
}
