// The bridge library as the host sees it: sixteen function pointers resolved with dlopen/dlsym
// (LoadLibraryW/GetProcAddress on Windows), the way the editor loads a native plug-in. The host
// never links the library, so a tool author can point it at any build of libQuorvane.so or
// Quorvane.dll.
#pragma once

#include <string>

#include "quorvane/quorvane.h"

namespace quorvane::host {

struct BridgeApi {
  // The pointer types come from the header, so a change of signature there breaks this build
  // instead of the call.
  decltype(&QRV_GetAbiVersion) GetAbiVersion = nullptr;
  decltype(&QRV_StartBridge) StartBridge = nullptr;
  decltype(&QRV_Stop) Stop = nullptr;
  decltype(&QRV_StopWithReason) StopWithReason = nullptr;
  decltype(&QRV_IsRunning) IsRunning = nullptr;
  decltype(&QRV_GetBoundPort) GetBoundPort = nullptr;
  decltype(&QRV_GetConnectionCount) GetConnectionCount = nullptr;
  decltype(&QRV_SetStreamPort) SetStreamPort = nullptr;
  decltype(&QRV_TryDequeueCommand) TryDequeueCommand = nullptr;
  decltype(&QRV_TryBeginCommand) TryBeginCommand = nullptr;
  decltype(&QRV_EnqueueResponse) EnqueueResponse = nullptr;
  decltype(&QRV_PauseManagedCommandProcessing) PauseManagedCommandProcessing = nullptr;
  decltype(&QRV_ResumeManagedCommandProcessing) ResumeManagedCommandProcessing = nullptr;
  decltype(&QRV_GetClientsJson) GetClientsJson = nullptr;
  decltype(&QRV_NotifyAll) NotifyAll = nullptr;
  decltype(&Log_SetCallback) SetLogCallback = nullptr;
};

// The interface version this host speaks.
constexpr int kExpectedAbiVersion = QRV_ABI_VERSION;

// Loads the library and resolves every export. With `explicitPath` empty it tries `defaultPath`
// first and then the library's file name ("libQuorvane.so", "Quorvane.dll") on the loader's
// search path. On failure returns false and sets
// `error` to one line naming the path and the problem (the loader's message, or every missing
// export). The library stays loaded for the life of the process.
bool LoadBridge(const std::string& explicitPath, const std::string& defaultPath, BridgeApi& api,
                std::string& loadedPath, std::string& error);

}  // namespace quorvane::host
