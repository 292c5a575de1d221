/*
 * Builds the application context from the compiled-in configuration: package details, a pointer to
 * the asset table, a content security policy derived from those assets, and the window icon. The
 * icon is the embedded 32x32 PNG, kept as PNG bytes for the tray and decoded into tightly packed
 * RGBA rows for the window. generated_context_on_thread runs that build on a thread of its own
 * with an 8 MiB stack and joins it. If the thread cannot start or the build throws, the process
 * ends, so a caller that gets a return value has a complete context.
 */
#include "context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app_config.hpp"
#include "qorvane/common/fatal.hpp"
#include "qorvane/common/logger.hpp"

namespace qorvane::gui {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Decodes through a GdkPixbuf loader. Both the write and the close must succeed before the pixbuf
// is taken; on any failure the loader is released and the function throws.
WindowIcon decode_icon(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) throw std::runtime_error("no PNG loader");
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                               nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    throw std::runtime_error("the window icon is not a PNG picture");
  }
  // FALSE means no colour is made transparent. This call returns a separate four-channel pixbuf
  // whether or not the PNG had alpha. The loader owns `pixbuf`, so the loader is released only
  // after this copy exists.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  WindowIcon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  // Rows may be padded past width * 4 bytes, so each row is copied on its own and the padding is
  // dropped. For example, width 32 always gives 128 bytes per row, whatever the stride is.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  icon.rgba.reserve(static_cast<std::size_t>(icon.width) * icon.height * 4);
  for (int y = 0; y < icon.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    icon.rgba.insert(icon.rgba.end(), row, row + icon.width * 4);
  }
  g_object_unref(rgba);
  return icon;
}

}  // namespace

AppContext generated_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.identifier = generated::kIdentifier;
  ctx.package = PackageInfo{std::string(generated::kProductName),
                            generated::kVersionMajor,
                            generated::kVersionMinor,
                            generated::kVersionPatch,
                            std::string(generated::kAuthors),
                            std::string(generated::kDescription),
                            std::string(generated::kPackageName)};
  ctx.assets = &assets;
  ctx.content_security_policy = content_security_policy(generated::kCspTemplate, assets);
  // The icon is looked up in the icon table, not in `assets`. A missing entry and a failed
  // decompression both end in the same exception.
  const AssetEntry* png = icon_assets().find("/32x32.png");
  auto bytes = png ? decompress(*png) : std::nullopt;
  if (!bytes) throw std::runtime_error("the window icon is missing from the build");
  ctx.tray_png = std::move(*bytes);
  ctx.window_icon = decode_icon(ctx.tray_png);
  return ctx;
}

AppContext generated_context_on_thread(const AssetTable& assets) {
  struct Job {
    const AssetTable* assets;
    std::optional<AppContext> context;
  } job{&assets, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // If the stack size cannot be set, `rc` keeps that error and no thread is created. Both kinds of
  // failure reach fatal_error below.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* work = static_cast<Job*>(arg);
          pthread_setname_np(pthread_self(), "gen-app-context");
          try {
            work->context = generated_context(*work->assets);
          } catch (...) {
            // Any exception, from memory exhaustion or a damaged icon, leaves `context` empty. The
            // joining thread turns that into an exit.
            work->context.reset();
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) common::fatal_error("unable to create thread with 8MiB stack", std::error_code(rc, std::system_category()));
  // The thread writes into `job`, which lives on this stack, so the join must come before `job` is
  // read.
  pthread_join(thread, nullptr);
  if (!job.context) {
    log::write_stderr("the generated application context failed during its creation\n");
    // _Exit ends the process without running destructors or atexit handlers.
    std::_Exit(common::kFatalExitStatus);
  }
  return std::move(*job.context);
}

}  // namespace qorvane::gui
