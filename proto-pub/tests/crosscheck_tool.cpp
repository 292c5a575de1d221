// The C++ half of the codec cross-check, driven by crosscheck.py.
//
//   crosscheck_tool emit    prints "<id> <hex>" per sample: our encodings
//   crosscheck_tool check   reads "<id> <hex>" lines (the other side's
//                           encodings of the same samples), decodes each and
//                           compares it with our sample; exit code 1 on any
//                           difference.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "crosscheck_samples.hpp"
#include "hex.hpp"

int main(int argc, char** argv) {
  using namespace qorvane::proto;
  const std::string mode = argc == 2 ? argv[1] : "";
  const auto all = crosscheck::samples();
  if (mode == "emit") {
    for (const auto& s : all) {
      std::string hex = testing::to_hex(s.encode());
      for (auto& ch : hex) {
        if (ch == ' ') ch = '.';  // one token per line
      }
      std::cout << s.id << ' ' << (hex.empty() ? "-" : hex) << '\n';
    }
    return 0;
  }
  if (mode == "check") {
    int bad = 0;
    std::size_t seen = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string id;
      std::string hex;
      if (!(in >> id >> hex)) continue;
      if (hex == "-") hex.clear();
      for (auto& ch : hex) {
        if (ch == '.') ch = ' ';
      }
      const crosscheck::Sample* found = nullptr;
      for (const auto& s : all) {
        if (s.id == id) found = &s;
      }
      if (found == nullptr) {
        std::cout << id << ": no such sample\n";
        ++bad;
        continue;
      }
      ++seen;
      const std::string problem = found->check(testing::from_hex(hex));
      if (!problem.empty()) {
        std::cout << id << ": " << problem << '\n';
        ++bad;
      }
    }
    if (seen != all.size()) {
      std::cout << "checked " << seen << " of " << all.size() << " samples\n";
      ++bad;
    }
    return bad == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s emit|check\n", argv[0]);
  return 2;
}
