/*
 * Opens a shared library at run time and fills a table of function pointers from its exports.
 * LoadBridge goes through three steps, each relying on the one before: open the library, look up
 * every name, then call the version function just found and compare its answer. The first step
 * that fails ends the load with false and one line in error.
 */
#include "BridgeApi.h"

#include <cstring>

#include "HostPlatform.h"

namespace quorvane::host {
namespace {

// A name that is not found leaves its slot as it was and is added to missing, so the caller learns
// of it only from that string.
template <typename Function>
void Resolve(void* handle, const char* name, Function& slot, std::string& missing) {
  void* symbol = platform::FindExport(handle, name);
  if (symbol == nullptr) {
    // With two names absent, missing grows from empty to "QRV_Stop" and then to "QRV_Stop,
    // QRV_NotifyAll".
    missing += missing.empty() ? name : std::string(", ") + name;
    return;
  }
  // Both loaders hand out a function's address as an object pointer; it converts back to the
  // function's own pointer type.
  std::memcpy(&slot, &symbol, sizeof slot);
}

// The explicit path alone, or else the build's default and then the loader's search path.
void* OpenLibrary(const std::string& explicitPath, const std::string& defaultPath,
                  std::string& loadedPath, std::string& error) {
  std::string reason;
  // An explicit path has no fallback: a mistyped one must fail here, or a different library would
  // be loaded unnoticed.
  if (!explicitPath.empty()) {
    loadedPath = explicitPath;
    void* handle = platform::LoadLibraryFile(explicitPath, reason);
    if (handle == nullptr) error = "cannot load the library " + explicitPath + ": " + reason;
    return handle;
  }
  loadedPath = defaultPath;
  if (void* handle = platform::LoadLibraryFile(defaultPath, reason)) return handle;
  std::string loaderReason;
  const std::string loaderName = platform::kLibraryFileName;
  loadedPath = loaderName;
  void* handle = platform::LoadLibraryFile(loaderName, loaderReason);
  if (handle == nullptr) {
    error = "cannot load the library " + defaultPath + " (" + reason + ") nor " + loaderName +
            " from the loader's path (" + loaderReason + "); use --library PATH";
  }
  return handle;
}

// Fills every slot of `api`; returns the names that the library lacks, comma-separated.
std::string ResolveAll(void* handle, BridgeApi& api) {
  // A pointer added to BridgeApi needs its own line here; without it the slot stays null and
  // LoadBridge still returns true.
  std::string missing;
  Resolve(handle, "QRV_GetAbiVersion", api.GetAbiVersion, missing);
  Resolve(handle, "QRV_StartBridge", api.StartBridge, missing);
  Resolve(handle, "QRV_Stop", api.Stop, missing);
  Resolve(handle, "QRV_StopWithReason", api.StopWithReason, missing);
  Resolve(handle, "QRV_IsRunning", api.IsRunning, missing);
  Resolve(handle, "QRV_GetBoundPort", api.GetBoundPort, missing);
  Resolve(handle, "QRV_GetConnectionCount", api.GetConnectionCount, missing);
  Resolve(handle, "QRV_SetStreamPort", api.SetStreamPort, missing);
  Resolve(handle, "QRV_TryDequeueCommand", api.TryDequeueCommand, missing);
  Resolve(handle, "QRV_TryBeginCommand", api.TryBeginCommand, missing);
  Resolve(handle, "QRV_EnqueueResponse", api.EnqueueResponse, missing);
  Resolve(handle, "QRV_PauseManagedCommandProcessing", api.PauseManagedCommandProcessing, missing);
  Resolve(handle, "QRV_ResumeManagedCommandProcessing", api.ResumeManagedCommandProcessing,
          missing);
  Resolve(handle, "QRV_GetClientsJson", api.GetClientsJson, missing);
  Resolve(handle, "QRV_NotifyAll", api.NotifyAll, missing);
  Resolve(handle, "Log_SetCallback", api.SetLogCallback, missing);
  return missing;
}

}  // namespace

// After false, api may be partly or even wholly filled, so its pointers count only after true.
bool LoadBridge(const std::string& explicitPath, const std::string& defaultPath, BridgeApi& api,
                std::string& loadedPath, std::string& error) {
  void* handle = OpenLibrary(explicitPath, defaultPath, loadedPath, error);
  if (handle == nullptr) return false;
  const std::string expected = std::to_string(kExpectedAbiVersion);
  // This check must come before the version call, because GetAbiVersion may itself be one of the
  // slots left null.
  if (const std::string missing = ResolveAll(handle, api); !missing.empty()) {
    error = "the library " + loadedPath + " lacks the export(s) " + missing +
            " (is it a Quorvane library of interface version " + expected + "?)";
    return false;
  }
  if (const int version = api.GetAbiVersion(); version != kExpectedAbiVersion) {
    error = "the library " + loadedPath + " has interface version " + std::to_string(version) +
            "; this host needs version " + expected;
    return false;
  }
  return true;
}

}  // namespace quorvane::host
