/*
 * Loads a shared library named kWireGuardLibraryName from an absolute folder and resolves eight
 * QvWg* entry points into a WireGuardNtLibrary held by shared_ptr. It also turns the library's
 * numeric error codes into text. load returns either a library with every function pointer set, or
 * a null pointer with a reason. The object owns the dlopen handle and closes it when the last
 * shared_ptr goes.
 */
#include "qorvane/platform/wireguard_nt.hpp"

#include <dlfcn.h>

namespace qorvane::platform {

WireGuardNtLibrary::~WireGuardNtLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// An empty or relative folder is refused before dlopen, so the dynamic loader's search path is
// never consulted. RTLD_NOW makes unresolved symbols inside the library fail here rather than at
// first call.
WireGuardNtLibrary::Loaded WireGuardNtLibrary::load(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) {
    return {nullptr, "library folder is not an absolute path: '" + folder.string() + "'"};
  }
  const auto path = folder / kWireGuardLibraryName;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return {nullptr, why != nullptr ? why : ("cannot load " + path.string())};
  }
  // handle_ is set before the symbols are resolved, so if any is missing, dropping lib on the
  // error return lets the destructor close the handle. The reason lists every missing name, e.g.
  // "...lacks QvWgSetAdapterState, QvWgGetLastError".
  std::shared_ptr<WireGuardNtLibrary> lib(new WireGuardNtLibrary());
  lib->handle_ = handle;
  std::string missing;
  auto resolve = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (fn == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
  };
  resolve(lib->open_adapter, "QvWgOpenAdapter");
  resolve(lib->create_adapter, "QvWgCreateAdapter");
  resolve(lib->set_configuration, "QvWgSetConfiguration");
  resolve(lib->set_adapter_state, "QvWgSetAdapterState");
  resolve(lib->get_adapter_luid, "QvWgGetAdapterLuid");
  resolve(lib->delete_adapter, "QvWgDeleteAdapter");
  resolve(lib->close_adapter, "QvWgCloseAdapter");
  resolve(lib->get_last_error, "QvWgGetLastError");
  if (!missing.empty()) return {nullptr, path.string() + " lacks " + missing};
  return {std::move(lib), {}};
}

// Five known codes get a sentence; any other, e.g. 1234, gives "Unknown error. (1234)".
std::string wireguard_error_text(std::uint32_t code) {
  const char* text = "Unknown error.";
  switch (code) {
    case QV_WG_ERROR_SUCCESS: text = "The operation completed successfully."; break;
    case QV_WG_ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified."; break;
    case QV_WG_ERROR_ACCESS_DENIED: text = "Access is denied."; break;
    case QV_WG_ERROR_INVALID_PARAMETER: text = "The parameter is incorrect."; break;
    case QV_WG_ERROR_NOT_FOUND: text = "Element not found."; break;
    default: break;
  }
  return std::string(text) + " (" + std::to_string(code) + ")";
}

}  // namespace qorvane::platform
