// The compiled part of toml++, for programs that link it from an archive
// rather than the shared libtomlplusplus (qv_lean_link). Built with the same
// configuration macros as its users (TOML_HEADER_ONLY=0).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
