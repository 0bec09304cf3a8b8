// Serving only this machine: a tool that connects from another address is turned away before
// the greeting, inside a network namespace where the loopback device carries another address too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

// Runs in a child process inside a network namespace of its own, where the loopback device also
// carries 192.0.2.1: a connection from that address is not a local tool. Exit codes: 0 passed,
// 77 no namespace here, anything else a failed check.
int RunNonLocalCheck() {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) return 77;
  LogCapture log;
  const int port = QRV_StartBridge(0, 0, nullptr, "/home/u/proj/Assets", 0, 0);
  if (port <= 0) return 10;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &source.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return 11;
  sockaddr_in target = source;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return 12;
  socklen_t length = sizeof source;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&source), &length);
  const std::string endpoint = "::ffff:192.0.2.1:" + std::to_string(ntohs(source.sin_port));

  if (!log.WaitFor("Quorvane: Rejected non-local client: " + endpoint)) return 13;
  char byte = 0;
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::recv(fd, &byte, 1, 0) > 0) return 14;  // no greeting, just the end
  ::close(fd);
  if (QRV_GetConnectionCount() != 0) return 15;
  if (log.Count("Quorvane: Client connected: " + endpoint) != 0) return 16;

  auto local = TestClient::Connect(port, "127.0.0.1");
  if (!local || !local->Sync()) return 17;
  if (ListClients().find("192.0.2.1") != std::string::npos) return 18;
  // The rejected peer took no client id: the local tool is the first.
  if (ListClients().find("{\"id\":1,") == std::string::npos) return 19;
  QRV_Stop();
  return 0;
}

TEST(AcceptLoop, ToolsFromOtherMachinesAreTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const int failedStep = RunInChild(&RunNonLocalCheck);
  ASSERT_NE(failedStep, -1) << "the check crashed";
  if (failedStep == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(failedStep, 0) << "failed check number " << failedStep;
}

}  // namespace
}  // namespace quorvane::test
