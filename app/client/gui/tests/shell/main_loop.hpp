#pragma once
// Helpers of the tests that run WebKit in their own process.

#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>

#include "display.hpp"

namespace qorvane::gui::test {

// Runs the main loop until `done` holds or the limit passes.
template <class F>
bool spin_until(F done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(5000);
  }
  return true;
}

// The value of an async JavaScript function body in the page, as text; empty
// with `error` set when it throws or the limit passes.
inline std::string run_js(WebKitWebView* view, const std::string& body, std::string* error = nullptr) {
  struct Out {
    bool done = false;
    std::string text, error;
  };
  auto* out = new Out;  // outlives a timed-out wait: the callback may still come
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* e = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &e);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          o->text = s;
          g_free(s);
          g_object_unref(v);
        } else {
          o->error = e != nullptr ? e->message : "no value";
          if (e != nullptr) g_error_free(e);
        }
        o->done = true;
      },
      out);
  if (!spin_until([&] { return out->done; })) {
    if (error != nullptr) *error = "no answer in time";
    return {};
  }
  std::string text = std::move(out->text);
  if (error != nullptr) *error = out->error;
  delete out;
  return text;
}

}  // namespace qorvane::gui::test
