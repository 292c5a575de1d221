/*
 * Replaces GLib's structured log writer, so records from GLib, GTK and WebKit go to the process
 * logger. The GLib level flags are mapped onto four logger levels, and the record's domain becomes
 * the target "glib::<domain>", with "default" used when the record names none.
 */
#include "glib_log.hpp"

#include <glib.h>

#include <string>
#include <string_view>

#include "qorvane/common/log.hpp"

namespace qorvane::gui {

namespace {

// ERROR and CRITICAL both map to Error. DEBUG, and any flags not matched above, fall through to
// Debug.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "default";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    // A negative field length means the value is NUL-terminated text.
    const std::string_view value = fields[i].length < 0 ? std::string_view(text)
                                                        : std::string_view(text, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") {
      domain = value;
    } else if (key == "MESSAGE") {
      message = value;
    }
  }
  const log::Level level = level_of(flags);
  // The level is checked before the target string is built, so records that are filtered out cost
  // no allocation.
  if (log::max_level_allows(level)) {
    const std::string target = "glib::" + std::string(domain);
    log::log(level, target, "{}", message);
  }
  // Every record is reported as handled, including those the level filter drops.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace qorvane::gui
