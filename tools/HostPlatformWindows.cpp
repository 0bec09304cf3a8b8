// The host's system calls on Windows: LoadLibraryW, console control events, gmtime_s, the UTF-16
// command line (wmain, linked with -municode) and a non-blocking Winsock socket.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
// The C runtime's own, for the mode of stdout and stderr.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "HostPlatform.h"

namespace quorvane::host::platform {
namespace {

volatile std::sig_atomic_t* gStopSignal = nullptr;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.pop_back();  // the terminating NUL
  return narrow;
}

// The system's text for an error code, on one line.
std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length > 0 && buffer != nullptr ? Narrow(buffer) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return (text.empty() ? std::string("error") : text) + " (error " + std::to_string(code) + ")";
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (gStopSignal == nullptr) return FALSE;
  *gStopSignal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns from these events; the main
    // thread's exit ends it earlier, once the bridge has stopped and written its reason.
    Sleep(5000);
  }
  return TRUE;
}

void OnStopSignal(int signal) {
  if (gStopSignal != nullptr) *gStopSignal = signal;
  std::signal(signal, OnStopSignal);  // the C runtime resets the handler before each call
}

// Winsock, started once for the host's whole life.
bool StartSockets() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

struct SocketCloser {
  SOCKET socket;
  ~SocketCloser() { closesocket(socket); }
};

// Waits until `socket` is writable (`write`) or readable; false after `patience` or on an error.
bool AwaitSocket(SOCKET socket, bool write, std::chrono::milliseconds patience) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(socket, &ready);
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(socket, &failed);
  timeval limit{};
  limit.tv_sec = static_cast<long>(patience.count() / 1000);
  limit.tv_usec = static_cast<long>(patience.count() % 1000 * 1000);
  const int count = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit);
  return count > 0 && FD_ISSET(socket, &ready) && !FD_ISSET(socket, &failed);
}

}  // namespace

const char* const kLibraryFileName = "Quorvane.dll";

void* LoadLibraryFile(const std::string& path, std::string& error) {
  // The editor's loader also takes '/' and resolves the DLL's own imports from its folder first.
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  const bool hasFolder = wide.find(L'\\') != std::wstring::npos;
  HMODULE module =
      LoadLibraryExW(wide.c_str(), nullptr, hasFolder ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (module == nullptr) error = ErrorText(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* FindExport(void* library, const char* name) {
  // GetProcAddress hands out every export as a FARPROC; the caller casts it back to its own type.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void InstallStopHandlers(volatile std::sig_atomic_t& stopSignal) {
  gStopSignal = &stopSignal;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // A process started without a console (or by a runtime that raises the C signals itself).
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool UtcCalendar(std::time_t seconds, std::tm& utc) { return gmtime_s(&utc, &seconds) == 0; }

std::optional<std::string> ReadFirstLine(int port, std::chrono::milliseconds connectPatience,
                                         std::chrono::milliseconds greetingPatience,
                                         size_t maxBytes) {
  using Clock = std::chrono::steady_clock;
  if (!StartSockets()) return std::nullopt;
  const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::nullopt;
  const SocketCloser closer{socket};
  u_long nonBlocking = 1;
  if (ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) != 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
    // A refused connection shows in the exception set, not as writable.
    if (!AwaitSocket(socket, true, connectPatience)) return std::nullopt;
  }
  const auto deadline = Clock::now() + greetingPatience;
  std::string received;
  while (received.size() < maxBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !AwaitSocket(socket, false, left)) return std::nullopt;
    char chunk[4096];
    const int count = recv(socket, chunk, static_cast<int>(sizeof chunk), 0);
    if (count <= 0) return std::nullopt;
    received.append(chunk, static_cast<size_t>(count));
    if (const size_t end = received.find('\n'); end != std::string::npos) {
      return received.substr(0, end);
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::host::platform

// The command line in UTF-16: argv in the ANSI code page cannot hold every file name.
int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" alone, as on every other system: tools read the host's output line by line.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(quorvane::host::platform::Narrow(argv[i]));
  return quorvane::host::HostMain(arguments);
}
