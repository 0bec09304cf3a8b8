// The sixteen exported functions. Each is a shim: it checks its arguments, turns pointers into C++
// values, calls one member of the bridge and maps the result.

#include <string>

#include "common/HostUnwinding.h"
#include "common/Logger.h"
#include "core/Bridge.h"
#include "quorvane/quorvane.h"

namespace {

using quorvane::Bridge;
using quorvane::HostUnwinding;

// The host cannot unwind C++ frames: anything thrown becomes the "no work done" result. The one
// unwinding that passes is the host's own: a thread it ends inside the log callback (pthread_exit,
// as an interpreter does to a thread that enters it while it shuts down) unwinds out through the
// export it called, letting go of every lock on the way. Not noexcept for that reason.
template <typename Result, typename Body>
Result Guarded(Result noWork, Body&& body) {
  try {
    return body();
  } catch (...) {
    if (HostUnwinding()) throw;
    return noWork;
  }
}

template <typename Body>
void GuardedVoid(Body&& body) {
  try {
    body();
  } catch (...) {
    if (HostUnwinding()) throw;
    // Nothing to report through a function without a result.
  }
}

std::string TextArgument(const char* text) { return text == nullptr ? std::string() : text; }

}  // namespace

extern "C" {

QRV_API int QRV_GetAbiVersion(void) { return QRV_ABI_VERSION; }

QRV_API int QRV_StartBridge(int port, int maxFrameBytes, const char* stateFilePath,
                            const char* dataPath, int reserved, int streamPort) {
  return Guarded(0, [&] {
    return Bridge::Instance().Start(port, maxFrameBytes, TextArgument(stateFilePath),
                                    TextArgument(dataPath), reserved, streamPort);
  });
}

QRV_API void QRV_Stop(void) {
  GuardedVoid([] { Bridge::Instance().Stop(nullptr); });
}

QRV_API void QRV_StopWithReason(const char* reason) {
  GuardedVoid([&] { Bridge::Instance().Stop(reason); });
}

QRV_API int QRV_IsRunning(void) {
  return Guarded(0, [] { return Bridge::Instance().IsRunning() ? 1 : 0; });
}

QRV_API int QRV_GetBoundPort(void) {
  return Guarded(0, [] { return Bridge::Instance().BoundPort(); });
}

QRV_API int QRV_GetConnectionCount(void) {
  return Guarded(0, [] { return Bridge::Instance().ConnectionCount(); });
}

QRV_API void QRV_SetStreamPort(int streamPort) {
  GuardedVoid([&] { Bridge::Instance().SetStreamPort(streamPort); });
}

QRV_API int QRV_TryDequeueCommand(uint64_t* outRequestId, char* buffer, int bufferCapacity,
                                  int* outLength) {
  if (outRequestId == nullptr || buffer == nullptr || outLength == nullptr || bufferCapacity <= 0) {
    return 0;
  }
  return Guarded(0, [&] {
    return Bridge::Instance().TryDequeueCommand(*outRequestId, buffer, bufferCapacity, *outLength)
               ? 1
               : 0;
  });
}

QRV_API int QRV_TryBeginCommand(uint64_t requestId) {
  if (requestId == 0) return 0;
  return Guarded(0, [&] { return Bridge::Instance().TryBeginCommand(requestId) ? 1 : 0; });
}

QRV_API int QRV_EnqueueResponse(uint64_t requestId, const char* data, int length) {
  if (requestId == 0 || data == nullptr || length <= 0) return 0;
  return Guarded(
      0, [&] { return Bridge::Instance().EnqueueResponse(requestId, data, length) ? 1 : 0; });
}

QRV_API void QRV_PauseManagedCommandProcessing(void) {
  GuardedVoid([] { Bridge::Instance().PauseManagedCommandProcessing(); });
}

QRV_API void QRV_ResumeManagedCommandProcessing(void) {
  GuardedVoid([] { Bridge::Instance().ResumeManagedCommandProcessing(); });
}

QRV_API int QRV_GetClientsJson(char* buffer, int bufferCapacity, int* outLength) {
  if (buffer == nullptr || outLength == nullptr || bufferCapacity < 1) return 0;
  return Guarded(0, [&] {
    return Bridge::Instance().GetClientsJson(buffer, bufferCapacity, *outLength) ? 1 : 0;
  });
}

QRV_API int QRV_NotifyAll(const char* data, int length) {
  if (data == nullptr || length < 1) return 0;
  return Guarded(0, [&] { return Bridge::Instance().NotifyAll(data, length) ? 1 : 0; });
}

QRV_API void Log_SetCallback(LogCallback callback) { quorvane::Logger::SetCallback(callback); }

}  // extern "C"
