/* The interface header compiles as C99 and the library links and answers from C. */
#include <stdio.h>

#include "quorvane/quorvane.h"

static void OnLog(int level, const char* message) {
  (void)level;
  (void)message;
}

int main(void) {
  LogCallback callback = OnLog;
  uint64_t id = 0;
  char buffer[16];
  int length = 0;
  Log_SetCallback(callback);
  if (QRV_GetAbiVersion() != 2) return 1;
  if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0) return 2;
  if (QRV_TryDequeueCommand(&id, buffer, (int)sizeof buffer, &length) != 0) return 3;
  Log_SetCallback(NULL);
  puts("header usable from C");
  return 0;
}
