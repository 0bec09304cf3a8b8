/* A small DLL with the shape of the bridge: a loopback server on threads of its own, driven
 * through two C exports. It proves the Windows toolchain, the export list and Wine on the pieces
 * the bridge's Windows build stands on. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Starts an echo server on a dual-stack listener (IPv4 and IPv6 loopback alike) on a port the
 * system chooses, held exclusively. Returns the port, or a negative number naming the step that
 * failed. Each connection is echoed back, every chunk in one gathered send of two buffers. */
int QRVSmoke_StartEcho(void);
/* Wakes the accept thread, closes every connection and joins every thread. */
void QRVSmoke_StopEcho(void);

#ifdef __cplusplus
}
#endif
