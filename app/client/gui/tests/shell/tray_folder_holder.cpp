// Makes a tray folder as the program does (TMPDIR, XDG_RUNTIME_DIR unset),
// prints its path and holds it until standard input ends. The sweep's tests
// start it in a PID namespace of its own.
#include <unistd.h>

#include <cstdio>

#include "tray_folder.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IDENTIFIER\n", argv[0]);
    return 2;
  }
  auto folder = qorvane::gui::TrayFolder::make(argv[1]);
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", folder->path().c_str());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
