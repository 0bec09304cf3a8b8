// The process on Windows: the DLL's entry point, which learns whether the library is unloaded by
// FreeLibrary or by the exit of the process.
#include <atomic>

#include "platform/Platform.h"
#include "platform/WindowsSystem.h"

namespace quorvane::platform {

namespace {

std::atomic<bool> processExiting{false};

}  // namespace

bool ProcessIsExiting() { return processExiting.load(); }

bool BriefTimedWaitsKeepTime() { return false; }

}  // namespace quorvane::platform

// Called by the C runtime's own entry point, before it runs the library's destructors. The
// library's static objects are destroyed under the loader lock, so nothing of the detach may wait
// for another thread: at the process's exit every other thread has already been ended wherever it
// was (maybe holding a lock of the bridge), and on FreeLibrary a thread that ends needs the loader
// lock. The host stops the bridge before it frees the library (QRV_Stop returns once every thread
// of the bridge has ended).
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
    quorvane::platform::processExiting.store(true);
  }
  return TRUE;
}
