// The process on POSIX: the library's destructors run at exit while the other threads still run,
// so a running bridge is stopped as at any unload.
#include "platform/Platform.h"

namespace quorvane::platform {

bool ProcessIsExiting() { return false; }

bool BriefTimedWaitsKeepTime() { return true; }

}  // namespace quorvane::platform
