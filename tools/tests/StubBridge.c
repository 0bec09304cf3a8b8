/* A stand-in for libQuorvane.so that is wrong in one way, so the host's refusal to use it can be
 * seen: built once without QRV_NotifyAll and once reporting interface version 1. */
#include "quorvane/quorvane.h"

/* The right version unless the build asks for a wrong one. */
#ifndef STUB_ABI_VERSION
#define STUB_ABI_VERSION QRV_ABI_VERSION
#endif

int QRV_GetAbiVersion(void) { return STUB_ABI_VERSION; }
int QRV_StartBridge(int port, int maxFrameBytes, const char* stateFilePath, const char* dataPath,
                    int reserved, int streamPort) {
  (void)port, (void)maxFrameBytes, (void)stateFilePath, (void)dataPath, (void)reserved,
      (void)streamPort;
  return QRV_START_ERR_SOCKET;
}
void QRV_Stop(void) {}
void QRV_StopWithReason(const char* reason) { (void)reason; }
int QRV_IsRunning(void) { return 0; }
int QRV_GetBoundPort(void) { return 0; }
int QRV_GetConnectionCount(void) { return 0; }
void QRV_SetStreamPort(int streamPort) { (void)streamPort; }
int QRV_TryDequeueCommand(uint64_t* outRequestId, char* buffer, int bufferCapacity,
                          int* outLength) {
  (void)outRequestId, (void)buffer, (void)bufferCapacity, (void)outLength;
  return 0;
}
int QRV_TryBeginCommand(uint64_t requestId) {
  (void)requestId;
  return 0;
}
int QRV_EnqueueResponse(uint64_t requestId, const char* data, int length) {
  (void)requestId, (void)data, (void)length;
  return 0;
}
void QRV_PauseManagedCommandProcessing(void) {}
void QRV_ResumeManagedCommandProcessing(void) {}
int QRV_GetClientsJson(char* buffer, int bufferCapacity, int* outLength) {
  (void)buffer, (void)bufferCapacity, (void)outLength;
  return 0;
}
#ifndef STUB_WITHOUT_NOTIFY_ALL
int QRV_NotifyAll(const char* data, int length) {
  (void)data, (void)length;
  return 0;
}
#endif
void Log_SetCallback(LogCallback callback) { (void)callback; }
