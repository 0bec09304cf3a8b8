// The state file on Windows: written whole beside itself and put in place in one step, so that a
// reader finds the old document or the new one, never one cut short. Windows locks are mandatory
// (a reader would fail rather than wait), so none is taken.
#include <string>

#include "platform/Platform.h"
#include "platform/WindowsSystem.h"

namespace quorvane::platform {

namespace {

constexpr int kReplaceAttempts = 3;
constexpr DWORD kReplacePauseMs = 10;

// The path as Windows takes it: UTF-16, backslashes, and the long form when it is too long for
// the plain one (a library cannot opt into long paths for its process). Empty when the text is not
// UTF-8.
std::wstring WindowsPath(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > 32000) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), length);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Leaves room for the temporary file's suffix.
  const bool driveAbsolute = wide.size() > 2 && wide[1] == L':' && wide[2] == L'\\';
  if (driveAbsolute && wide.size() > MAX_PATH - 24) wide.insert(0, L"\\\\?\\");
  return wide;
}

bool WriteWhole(HANDLE file, std::string_view content) {
  DWORD written = 0;
  const bool whole =
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size();
  if (whole) ::FlushFileBuffers(file);
  return whole;
}

// The last resort when the file cannot be replaced: the same bytes written over it, so that no
// change of the bridge's state is lost.
void RewriteInPlace(const std::wstring& path, std::string_view content) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  if (WriteWhole(file, content)) ::SetEndOfFile(file);
  ::CloseHandle(file);
}

}  // namespace

void WriteStateFile(const std::string& utf8Path, std::string_view content) {
  const std::wstring path = WindowsPath(utf8Path);
  if (path.empty() || content.size() > MAXDWORD) return;
  const std::wstring temporary = path + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
  const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A folder that takes no new files may still let the file itself be written.
    RewriteInPlace(path, content);
    return;
  }
  const bool written = WriteWhole(file, content);
  ::CloseHandle(file);
  if (written) {
    // A reader that holds the file open without sharing its deletion (most do) makes a replace
    // fail for as long as it reads: a few short tries, then the file is rewritten in place.
    for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
      if (attempt > 0) ::Sleep(kReplacePauseMs);
      // An existing file keeps its security and attributes through ReplaceFileW.
      const bool exists = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
      const bool replaced =
          exists ? ::ReplaceFileW(path.c_str(), temporary.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != FALSE
                 : ::MoveFileExW(temporary.c_str(), path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      if (replaced) return;
    }
  }
  ::DeleteFileW(temporary.c_str());
  RewriteInPlace(path, content);
}

}  // namespace quorvane::platform
