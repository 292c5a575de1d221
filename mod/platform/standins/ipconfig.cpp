// The `ipconfig` stand-in: only "/flushdns", which counts the flushes in
// <state>/ipconfig/flushdns.json. Anything else exits 1 with a message on
// standard error.

#include <cstdio>
#include <string>

#include "standin_state.hpp"

namespace standin = qorvane::platform::standin;

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "/flushdns") {
    std::fprintf(stderr, "Error: unrecognized or incomplete command line.\n");
    return 1;
  }
  const auto path = standin::state_root() / "ipconfig" / "flushdns.json";
  auto record = standin::read_json(path).value_or(nlohmann::json{{"flushes", 0}});
  std::uint64_t n = record["flushes"].is_number_unsigned() ? record["flushes"].get<std::uint64_t>() : 0;
  record["flushes"] = n + 1;
  if (!standin::write_json(path, record)) {
    std::fprintf(stderr, "Could not flush the DNS Resolver Cache: Access is denied.\n");
    return 1;
  }
  std::printf("Successfully flushed the DNS Resolver Cache.\n");
  return 0;
}
