// The sixteen entry points of libQuorvane.so, declared exactly as the C header has them.
//
// Everything here is a raw call: no argument checking, no string conversion. Use QuorvaneBridge
// unless you need the bare protocol. Text arguments are byte[] holding NUL-terminated UTF-8
// (Utf8Text.ToNative builds them); the runtime's own string marshalling is not UTF-8 on every Mono
// profile, so no string parameter appears below. Byte buffers always travel with an explicit
// length and are never NUL-terminated unless a comment says so.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvane {
  // `message` is a NUL-terminated UTF-8 string that lives only for the duration of the call. The
  // bridge calls this from any of its threads, several at once.
  [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
  public delegate void LogCallback(int level, IntPtr message);

  public static class QuorvaneNative {
    // "Quorvane" resolves to libQuorvane.so on Linux and to Quorvane.dll on Windows, under Mono and
    // in the editor's plug-in loader.
    public const string LibraryName = "Quorvane";

    // The named numbers of include/quorvane/quorvane.h, under the header's own names so that a
    // search finds both. Keep them equal to the header; the binding tests compare the two.
    public const int QRV_ABI_VERSION = 2;
    public const int QRV_MIN_FRAME_BYTES = 1024;
    public const int QRV_DEFAULT_FRAME_BYTES = 64 * 1024 * 1024;
    public const int QRV_START_NO_THREAD = 0;
    public const int QRV_START_ERR_SOCKET = -2;
    public const int QRV_START_ERR_BIND = -3;
    public const int QRV_START_ERR_LISTEN = -4;
    public const int QRV_START_ERR_ADDRESS = -5;

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_GetAbiVersion();

    // stateFilePath and dataPath: NUL-terminated UTF-8, or null for empty. Returns the bound port,
    // or one of the QRV_START_* codes on failure.
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_StartBridge(int port, int maxFrameBytes, byte[] stateFilePath,
                                             byte[] dataPath, int reserved, int streamPort);

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern void QRV_Stop();

    // reason: NUL-terminated UTF-8, or null for "stopped".
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern void QRV_StopWithReason(byte[] reason);

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_IsRunning();

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_GetBoundPort();

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_GetConnectionCount();

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern void QRV_SetStreamPort(int streamPort);

    // On 1, buffer holds outLength payload bytes (no NUL). On 0, outLength is written only when the
    // buffer was too small; preset it to 0 to tell that apart from "nothing to hand out".
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_TryDequeueCommand(out ulong outRequestId, [Out] byte[] buffer,
                                                   int bufferCapacity, ref int outLength);

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_TryBeginCommand(ulong requestId);

    // length must not exceed data.Length: the library reads exactly length bytes.
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_EnqueueResponse(ulong requestId, byte[] data, int length);

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern void QRV_PauseManagedCommandProcessing();

    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern void QRV_ResumeManagedCommandProcessing();

    // On 1, buffer holds outLength bytes of JSON followed by a NUL. On 0 with outLength changed,
    // outLength + 1 bytes are needed.
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_GetClientsJson([Out] byte[] buffer, int bufferCapacity,
                                                ref int outLength);

    // Any bytes, NULs included; length must not exceed data.Length.
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern int QRV_NotifyAll(byte[] data, int length);

    // null removes the callback. The library keeps only the function pointer, so the delegate
    // passed here must stay reachable for as long as it is installed.
    [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl)]
    public static extern void Log_SetCallback(LogCallback callback);
  }

  // UTF-8 conversions at the native boundary.
  public static class Utf8Text {
    // Invalid UTF-16 (lone surrogates) becomes U+FFFD rather than an exception: a log line or a
    // response must never fail because of one bad character.
    static readonly Encoding Encoding = new UTF8Encoding(false, false);

    public static byte[] GetBytes(string text) {
      return Encoding.GetBytes(text);
    }

    public static string GetString(byte[] bytes, int count) {
      return Encoding.GetString(bytes, 0, count);
    }

    // null stays null, which the library reads as an empty string. A NUL inside text ends the
    // string for the library, as it would for any C caller.
    public static byte[] ToNative(string text) {
      if (text == null) {
        return null;
      }
      int length = Encoding.GetByteCount(text);
      byte[] bytes = new byte[length + 1];
      Encoding.GetBytes(text, 0, text.Length, bytes, 0);
      return bytes;
    }

    // Copies a NUL-terminated UTF-8 string that native code owns. Marshal.PtrToStringAnsi would
    // decode with the system code page, which is not UTF-8 everywhere.
    public static string FromNative(IntPtr text) {
      if (text == IntPtr.Zero) {
        return string.Empty;
      }
      int length = 0;
      while (Marshal.ReadByte(text, length) != 0) {
        length++;
      }
      if (length == 0) {
        return string.Empty;
      }
      byte[] bytes = new byte[length];
      Marshal.Copy(text, bytes, 0, length);
      return Encoding.GetString(bytes);
    }
  }
}
