#include "BridgeApi.h"

#include <dlfcn.h>

#include <cstring>

namespace quorvane::host {
namespace {

constexpr const char* kLoaderName = "libQuorvane.so";

template <typename Function>
void Resolve(void* handle, const char* name, Function& slot, std::string& missing) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    missing += missing.empty() ? name : std::string(", ") + name;
    return;
  }
  // POSIX guarantees that a dlsym result for a function converts back to its function pointer.
  std::memcpy(&slot, &symbol, sizeof slot);
}

void* Open(const std::string& path, std::string& error) {
  // RTLD_NOW: a library with an unresolvable dependency fails here, with the loader's reason,
  // instead of at the first call. RTLD_LOCAL keeps its symbols out of the host's namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // glibc keeps the loader's error for each thread, and this thread's dlopen has just set it.
    const char* reason = dlerror();  // NOLINT(concurrency-mt-unsafe)
    error = reason != nullptr ? reason : "unknown loader error";
  }
  return handle;
}

// The explicit path alone, or else the build's default and then the loader's search path.
void* OpenLibrary(const std::string& explicitPath, const std::string& defaultPath,
                  std::string& loadedPath, std::string& error) {
  std::string reason;
  if (!explicitPath.empty()) {
    loadedPath = explicitPath;
    void* handle = Open(explicitPath, reason);
    if (handle == nullptr) error = "cannot load the library " + explicitPath + ": " + reason;
    return handle;
  }
  loadedPath = defaultPath;
  if (void* handle = Open(defaultPath, reason)) return handle;
  std::string loaderReason;
  loadedPath = kLoaderName;
  void* handle = Open(kLoaderName, loaderReason);
  if (handle == nullptr) {
    error = "cannot load the library " + defaultPath + " (" + reason + ") nor " + kLoaderName +
            " from the loader's path (" + loaderReason + "); use --library PATH";
  }
  return handle;
}

// Fills every slot of `api`; returns the names that the library lacks, comma-separated.
std::string ResolveAll(void* handle, BridgeApi& api) {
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

bool LoadBridge(const std::string& explicitPath, const std::string& defaultPath, BridgeApi& api,
                std::string& loadedPath, std::string& error) {
  void* handle = OpenLibrary(explicitPath, defaultPath, loadedPath, error);
  if (handle == nullptr) return false;
  const std::string expected = std::to_string(kExpectedAbiVersion);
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
