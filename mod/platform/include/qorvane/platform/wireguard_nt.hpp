#pragma once
// The WireGuard driver library, loaded at run time. On this platform it is the
// stand-in shared library "libqorvane_wireguard_nt.so" from the binaries folder
// beside the executable (see program_files.hpp).

#include <filesystem>
#include <memory>
#include <string>

#include "qorvane/platform/wireguard_nt_abi.h"

namespace qorvane::platform {

inline constexpr const char* kWireGuardLibraryName = "libqorvane_wireguard_nt.so";

class WireGuardNtLibrary {
 public:
  ~WireGuardNtLibrary();
  WireGuardNtLibrary(const WireGuardNtLibrary&) = delete;
  WireGuardNtLibrary& operator=(const WireGuardNtLibrary&) = delete;

  QV_WG_OPEN_ADAPTER_FN open_adapter = nullptr;
  QV_WG_CREATE_ADAPTER_FN create_adapter = nullptr;
  QV_WG_SET_CONFIGURATION_FN set_configuration = nullptr;
  QV_WG_SET_ADAPTER_STATE_FN set_adapter_state = nullptr;
  QV_WG_GET_ADAPTER_LUID_FN get_adapter_luid = nullptr;
  QV_WG_DELETE_ADAPTER_FN delete_adapter = nullptr;
  QV_WG_CLOSE_ADAPTER_FN close_adapter = nullptr;
  QV_WG_GET_LAST_ERROR_FN get_last_error = nullptr;

  struct Loaded {
    std::shared_ptr<const WireGuardNtLibrary> library;  // null on failure
    std::string error;                                   // why it could not be loaded
  };

  // Loads the library from `folder` (which must be absolute) and resolves every
  // function; the library stays loaded while the returned object lives.
  static Loaded load(const std::filesystem::path& folder);

 private:
  WireGuardNtLibrary() = default;
  void* handle_ = nullptr;
};

// A text for an error code of the library ("The system cannot find the file specified. (2)").
std::string wireguard_error_text(std::uint32_t code);

}  // namespace qorvane::platform
