#pragma once
// The application context: everything the shell needs from the build, made
// once before the event loop starts.

#include <string>
#include <vector>

#include "assets.hpp"

namespace qorvane::gui {

struct PackageInfo {
  std::string name;  // the product name
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32 x 32 pixels, 4 bytes each (R, G, B, A), rows from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

struct AppContext {
  std::string identifier;
  PackageInfo package;
  const AssetTable* assets = nullptr;
  std::string content_security_policy;
  WindowIcon window_icon;
  std::string tray_png;  // the same picture as the window icon, as PNG bytes
};

// Builds the context from the compiled-in configuration and `assets`. Throws
// only when memory runs out or the build's own icon is damaged.
AppContext generated_context(const AssetTable& assets);

// Runs generated_context on a thread of its own with an 8 MiB stack and hands
// the context back. A thread that cannot be started, or a context that cannot
// be made, ends the process with status 101.
AppContext generated_context_on_thread(const AssetTable& assets);

// The program's icons, embedded by the build.
const AssetTable& icon_assets();

}  // namespace qorvane::gui
