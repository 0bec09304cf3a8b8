// Which peers count as this machine, and how an endpoint is written in the log and the listing:
// addresses built by hand, so that every range is covered without root or a network namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SocketHeaders.h"
#include "platform/SocketAddress.h"

namespace quorvane {
namespace {

using platform::EndpointText;
using platform::IsLoopbackPeer;

// The address as the dual-stack listener's accept reports it, with its length.
struct Peer {
  sockaddr_storage address{};
  // Bytes of the address in use: the size of sockaddr_in or sockaddr_in6, not of the whole
  // storage. It stays 0 in a peer that MakePeer did not build.
  size_t length = 0;
};

// Builds the peer from text, with the port in network byte order as a socket address holds it. A
// host that does not parse fails the test through EXPECT, since gtest's ASSERT macros cannot be
// used in a function that returns a value.
Peer MakePeer(const char* host, uint16_t port) {
  Peer peer;
  if (std::strchr(host, ':') == nullptr) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, host, &v4.sin_addr), 1) << host;
    std::memcpy(&peer.address, &v4, sizeof v4);
    peer.length = sizeof v4;
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, host, &v6.sin6_addr), 1) << host;
    std::memcpy(&peer.address, &v6, sizeof v6);
    peer.length = sizeof v6;
  }
  return peer;
}

struct PeerCase {
  const char* name;
  const char* host;
  uint16_t port;
  bool loopback;
  // Host, colon and port with no brackets around IPv6: "::" with port 6000 reads ":::6000".
  const char* endpoint;
};
// gtest finds this by argument-dependent lookup and shows the case's name in place of the struct's
// raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerAddressTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerAddressTest, IsLoopbackOnlyForThisMachineAndReadsAsHostColonPort) {
  const Peer peer = MakePeer(GetParam().host, GetParam().port);
  EXPECT_EQ(IsLoopbackPeer(peer.address), GetParam().loopback);
  EXPECT_EQ(EndpointText(peer.address, peer.length), GetParam().endpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PeerAddressTest,
    ::testing::Values(
        PeerCase{"V4Loopback", "127.0.0.1", 5000, true, "127.0.0.1:5000"},
        PeerCase{"V4LoopbackNetworkStart", "127.0.0.0", 1, true, "127.0.0.0:1"},
        PeerCase{"V4LoopbackNetworkEnd", "127.255.255.255", 65535, true, "127.255.255.255:65535"},
        PeerCase{"V4JustBelow", "126.255.255.255", 80, false, "126.255.255.255:80"},
        PeerCase{"V4JustAbove", "128.0.0.1", 80, false, "128.0.0.1:80"},
        PeerCase{"V4Private", "10.0.0.1", 80, false, "10.0.0.1:80"},
        PeerCase{"V4Any", "0.0.0.0", 0, false, "0.0.0.0:0"},
        PeerCase{"MappedLoopback", "::ffff:127.0.0.1", 40000, true, "::ffff:127.0.0.1:40000"},
        PeerCase{"MappedLoopbackNetwork", "::ffff:127.1.2.3", 7, true, "::ffff:127.1.2.3:7"},
        PeerCase{"MappedJustAbove", "::ffff:128.0.0.1", 7, false, "::ffff:128.0.0.1:7"},
        PeerCase{"MappedOther", "::ffff:192.0.2.1", 7, false, "::ffff:192.0.2.1:7"},
        PeerCase{"V6Loopback", "::1", 6000, true, "::1:6000"},
        PeerCase{"V6Two", "::2", 6000, false, "::2:6000"},
        PeerCase{"V6Any", "::", 6000, false, ":::6000"},
        // The deprecated IPv4-compatible form is not the mapped one.
        PeerCase{"V4Compatible", "::7f00:1", 6000, false, "::127.0.0.1:6000"},
        PeerCase{"V6LinkLocal", "fe80::1", 6000, false, "fe80::1:6000"},
        PeerCase{"V6Documentation", "2001:db8::1", 6000, false, "2001:db8::1:6000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeerAddress, AnotherFamilyIsNotLocalAndATruncatedAddressIsUnknown) {
  // A local socket's address: its family, then its path.
  Peer unixPeer;
  unixPeer.address.ss_family = AF_UNIX;
  // The path and its terminator take 12 bytes, well within sockaddr_storage.
  std::strcpy(reinterpret_cast<char*>(&unixPeer.address) + sizeof(unixPeer.address.ss_family),
              "/tmp/socket");
  EXPECT_FALSE(IsLoopbackPeer(unixPeer.address));

  const Peer v4 = MakePeer("127.0.0.1", 5000);
  // The address itself is whole; only the length given is too short for a sockaddr_in.
  EXPECT_EQ(EndpointText(v4.address, 4), "unknown");
  const Peer v6 = MakePeer("::1", 5000);
  // Long enough for IPv4, but the family is IPv6, so the length must be judged against the
  // family's own structure.
  EXPECT_EQ(EndpointText(v6.address, sizeof(sockaddr_in)), "unknown");
}

}  // namespace
}  // namespace quorvane
