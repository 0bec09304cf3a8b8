/* The interface of libQuorvane.so, version 2.
 *
 * The library runs a small TCP server inside the host editor. Tools connect, receive a greeting
 * line and exchange length-framed messages; commands are queued for the host, which polls them with
 * QRV_TryDequeueCommand, begins them with QRV_TryBeginCommand and answers with QRV_EnqueueResponse.
 *
 * Any function may be called from any thread at any time, before a start or after a stop. Failures
 * are results: a negative code (or 0, when a thread could not be created) from QRV_StartBridge, 0
 * from the others. Buffers belong to the caller; a result of 0 that sets *outLength asks for a
 * buffer of that many bytes (plus one for QRV_GetClientsJson). No function ever throws, aborts or
 * keeps a pointer it was given, except the log callback that Log_SetCallback installs. */
#ifndef QUORVANE_QUORVANE_H
#define QUORVANE_QUORVANE_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define QRV_API __attribute__((visibility("default")))
#else
#define QRV_API
#endif

/* The interface version QRV_GetAbiVersion returns. */
#define QRV_ABI_VERSION 2

/* Frame limits: QRV_StartBridge raises a smaller `maxFrameBytes` to QRV_MIN_FRAME_BYTES; hosts
 * that have no reason to choose pass QRV_DEFAULT_FRAME_BYTES (64 MiB). */
#define QRV_MIN_FRAME_BYTES 1024
#define QRV_DEFAULT_FRAME_BYTES (64 * 1024 * 1024)

/* Results of QRV_StartBridge other than a bound port. */
#define QRV_START_NO_THREAD 0      /* a thread could not be created, or see QRV_StartBridge */
#define QRV_START_ERR_SOCKET (-2)  /* creating the listening socket failed */
#define QRV_START_ERR_BIND (-3)    /* binding the port failed (typically: in use) */
#define QRV_START_ERR_LISTEN (-4)  /* listening failed */
#define QRV_START_ERR_ADDRESS (-5) /* reading the bound address failed */

#ifdef __cplusplus
extern "C" {
#endif

/* Receives every log line. Called on whatever thread logs, possibly several at once; `message` is
 * valid only during the call, so copy it. Should not call QRV_StartBridge, QRV_Stop or
 * QRV_StopWithReason; a call made anyway, from any line on any thread, returns (see
 * QRV_StartBridge and QRV_Stop) and never deadlocks. The host may end the calling thread inside
 * the callback (pthread_exit, as an interpreter does to threads that enter it while it shuts
 * down): the thread unwinds through the library, which lets go of everything it held on the way
 * and finishes a stop that thread had begun, and the next stop joins it. */
typedef void (*LogCallback)(int level, const char* message);

/* Always 2. Does not create the bridge. */
QRV_API int QRV_GetAbiVersion(void);

/* Starts the server on `port` (0: the system chooses) and returns the bound port, or the current
 * port when already running. Failures: -2 socket, -3 bind, -4 listen, -5 reading the bound address,
 * 0 when a thread could not be created, and 0 at once, joining and waiting for nothing, when
 * called from a log callback on a thread that a stop in progress must wait for (a stop's own lines,
 * or a bridge thread during a stop). A failed start leaves the paths and the state file as they
 * were. The frame limit becomes `maxFrameBytes`, at least 1024. Null text arguments count as
 * empty; an empty `stateFilePath` writes no state file. `reserved` is ignored. */
QRV_API int QRV_StartBridge(int port, int maxFrameBytes, const char* stateFilePath,
                            const char* dataPath, int reserved, int streamPort);

/* Stops the server and records the reason "stopped". Returns when every thread of the bridge has
 * ended, also when another stop was already tearing down: the host may unload the library next.
 * Called from the log callback on one of the bridge's own threads, it cannot wait for that thread,
 * nor for a stop in progress that may be waiting for it: it then stops the bridge without waiting
 * for the thread (which ends once its callback returns), or, when a stop is already under way,
 * returns at once. The next stop called from any other thread waits for everything. */
QRV_API void QRV_Stop(void);

/* Stops with `reason` (null or empty: "stopped"; cut to at most 64 bytes on a UTF-8 boundary). */
QRV_API void QRV_StopWithReason(const char* reason);

QRV_API int QRV_IsRunning(void);          /* 1 while running, else 0 */
QRV_API int QRV_GetBoundPort(void);       /* the bound port, 0 while stopped */
QRV_API int QRV_GetConnectionCount(void); /* connected tools */
QRV_API void QRV_SetStreamPort(int streamPort);

/* Hands out the oldest queued command: its id, its payload (no terminating NUL) and its length.
 * 0 when nothing is queued, while paused, on bad arguments, or when the payload is longer than
 * `bufferCapacity`: then *outLength holds the length needed and the command stays queued. */
QRV_API int QRV_TryDequeueCommand(uint64_t* outRequestId, char* buffer, int bufferCapacity,
                                  int* outLength);

/* 1 exactly once for a handed-out command that may now be executed; 0 while paused, for a command
 * put back by a pause, or for an id that is not waiting to be begun. */
QRV_API int QRV_TryBeginCommand(uint64_t requestId);

/* Queues the response to command `requestId` for its tool: copies it and returns without waiting
 * for the network or any tool. 0 when the id is 0, `data` is null, `length` is not positive or
 * exceeds the frame limit (then nothing changes). When the tool's own "request_id", written in,
 * would make the response longer than the frame limit, the tool receives instead
 * {"success":false,"error":"response of N bytes exceeds the frame limit of M
 * bytes","request_id":ID} and keeps its connection; when even that is too long, the same error
 * without the id, its "error" ending in "; its request_id of K bytes is left out". */
QRV_API int QRV_EnqueueResponse(uint64_t requestId, const char* data, int length);

/* Bracket periods in which the host cannot run commands (script reloads). While paused no command
 * is handed out, handed-out commands that were not begun go back to the front of the queue, and
 * tools are still served. */
QRV_API void QRV_PauseManagedCommandProcessing(void);
QRV_API void QRV_ResumeManagedCommandProcessing(void);

/* Writes {"clients":[...]} and a NUL into `buffer`. 0 with *outLength set when the text (plus its
 * NUL) does not fit; 0 with *outLength untouched on bad arguments. */
QRV_API int QRV_GetClientsJson(char* buffer, int bufferCapacity, int* outLength);

/* Queues `length` bytes (any bytes) as one frame for every tool that announced CLIENT_VERSION=2 or
 * more. 1 when at least one tool will receive it; never blocks on the network. */
QRV_API int QRV_NotifyAll(const char* data, int length);

/* Installs (or, with null, removes) the log callback. Does not create the bridge. When it returns,
 * no other thread is inside any callback installed before it and none will enter one, also when
 * several calls overlap, so the host may unload those functions. Made from inside the callback it
 * does not wait for that delivery itself, nor (on any thread) for a delivery whose thread is
 * itself inside a call to this library made from the callback: those could never end first. */
QRV_API void Log_SetCallback(LogCallback callback);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_QUORVANE_H */
