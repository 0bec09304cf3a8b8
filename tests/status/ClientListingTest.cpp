// The list of connected tools that the host fetches into its own buffer.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "status/ClientListing.h"
#include "status/StateFile.h"
#include "status/StatusTestSupport.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

// Checks the client listing at three levels: the JSON escaping of text, the assembly of entries
// into one document, and the copy into a caller's buffer through QRV_GetClientsJson. The first two
// are called directly with fixed inputs, while the bridge tests connect real clients, announce
// platforms and versions, and compare what comes back with text built by Entry. Frames are handled
// on the bridge's side, so a test calls Sync on a client before it relies on what that client
// announced. Departures have no such round trip and are polled for with WaitUntil. The sentinel
// byte fills buffers beforehand, so a stray write shows up as a changed byte.
constexpr char kSentinel = '\x5A';

// Builds the text by hand instead of with the escaping code under test, so endpoint and platform
// must be passed in already escaped.
std::string Entry(uint64_t id, const std::string& endpoint, const std::string& platform,
                  int version) {
  return "{\"id\":" + std::to_string(id) + ",\"endpoint\":\"" + endpoint + "\",\"platform\":\"" +
         platform + "\",\"version\":" + std::to_string(version) + "}";
}

// The session table keeps no fixed order, so the listing must be the fixed frame around these
// entries, single commas between them, in one of their orders.
::testing::AssertionResult IsListingOf(const std::string& listing,
                                       std::vector<std::string> entries) {
  // next_permutation steps upwards and returns false after the last order, so starting from the
  // sorted one is what makes the loop try them all. Three entries give at most six candidate
  // texts.
  std::sort(entries.begin(), entries.end());
  do {
    std::string expected = "{\"clients\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) expected += ',';
      expected += entries[i];
    }
    expected += "]}";
    if (listing == expected) return ::testing::AssertionSuccess();
  } while (std::next_permutation(entries.begin(), entries.end()));
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  // Reached only when no order matched, so the message shows the listing beside the entries
  // instead of one arbitrary expected text.
  failure << "listing\n  " << listing << "\nis not a frame around these entries:";
  for (const std::string& entry : entries) failure << "\n  " << entry;
  return failure;
}

// Client id by endpoint, from a listing that is valid JSON.
std::map<std::string, uint64_t> IdsByEndpoint(const std::string& listing) {
  // Throws if the text is not JSON or a member is missing. Two clients with the same endpoint
  // would collapse into one key, so callers compare the map's size with the number of clients they
  // expect.
  std::map<std::string, uint64_t> ids;
  const auto parsed = nlohmann::json::parse(listing);
  for (const auto& client : parsed.at("clients")) {
    ids[client.at("endpoint").get<std::string>()] = client.at("id").get<uint64_t>();
  }
  return ids;
}

// `text` with each "#" standing for U+FFFD.
std::string Replaced(const std::string& text) {
  std::string out;
  // Test texts passed through here cannot contain a literal "#", as it would be replaced too.
  for (const char c : text) out += c == '#' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  return out;
}

std::string V4Endpoint(const TestClient& client) {
  return "::ffff:127.0.0.1:" + std::to_string(client.localPort());
}

// The exact forms a host's parser sees; that every ASCII byte reads back is checked below.
TEST(ClientListingEscape, UsesTheFiveShortEscapesAndLowerCaseHexForOtherControlBytes) {
  // Both members are std::string because one input holds a NUL byte, where a plain C string would
  // end.
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text/with:colons", "plain text/with:colons"},
      {"a\"b\\c\r\nd\te", R"(a\"b\\c\r\nd\te)"},
      {std::string(1, '\0') + "\x08\x0B\x1B[0m", R"(\u0000\u0008\u000b\u001b[0m)"},
      // Backspace and form feed too, where the state file writes \b and \f.
      {"\x0C\x1F\b", R"(\u000c\u001f\u0008)"},
      {"\x7F", "\x7F"},
      {"Caf\xC3\xA9 \xE2\x9C\x93", "Caf\xC3\xA9 \xE2\x9C\x93"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeJson(c.in), c.out) << "escaping [" << c.in << "]";
}

// Each run of bytes that cannot be UTF-8 becomes one U+FFFD (written here as "#"): the longest
// start of a sequence that could still have been completed, or a single byte that starts none.
TEST(ClientListingEscape, ReplacesEachBadUtf8RunWithOneReplacementCharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // How many "#" appear depends on where a sequence becomes impossible. E2 82 before "z" was still
  // a possible start, so the two bytes give one. After E0 the next byte must be A0 to BF, so in E0
  // 80 AF the 80 already fails: E0 stands alone, 80 and AF start nothing, and the result is three.
  const Case cases[] = {
      {"overlong two-byte slash", "<\xC0\xAF>", "<##>"},
      {"overlong two-byte DEL", "<\xC1\xBF>", "<##>"},
      {"overlong three-byte slash", "<\xE0\x80\xAF>", "<###>"},
      {"overlong four-byte slash", "<\xF0\x80\x80\xAF>", "<####>"},
      {"high surrogate", "<\xED\xA0\x80>", "<###>"},
      {"low surrogate", "<\xED\xBF\xBF>", "<###>"},
      {"last before the surrogates", "<\xED\x9F\xBF>", "<\xED\x9F\xBF>"},
      {"two-byte cut off at the end", "<\xC3", "<#"},
      {"three-byte cut off at the end", "<\xE2\x82", "<#"},
      {"four-byte cut off at the end", "<\xF0\x9F\x98", "<#"},
      {"cut off before ASCII", "<\xE2\x82z>", "<#z>"},
      {"cut off before a quotation mark", "<\xF0\x9F\x98\"", "<#\\\""},
      {"cut off before a control byte", "<\xC3\x01>", "<#\\u0001>"},
      {"cut off before another character", "<\xE2\xC3\xA9>", "<#\xC3\xA9>"},
      {"stray continuation bytes", "<\x80\xBF\x80>", "<###>"},
      {"above U+10FFFF after F4", "<\xF4\x90\x80\x80>", "<####>"},
      {"lead byte F5", "<\xF5\x80\x80\x80>", "<####>"},
      {"bytes FE and FF", "<\xFE\xFF>", "<##>"},
      {"smallest of each length", "<\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80>",
       "<\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80>"},
      {"largest of each length", "<\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF>",
       "<\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF>"},
      {"mixed with valid text", "Caf\xC3\xA9\xFF \xE2\x9C\x93\xC3 \xF0\x9F\x98\x80",
       "Caf\xC3\xA9# \xE2\x9C\x93# \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = EscapeJson(c.in);
    EXPECT_EQ(escaped, Replaced(c.out));
    // The host reads the same text for these bytes in the listing as in the state file.
    try {
      // EscapeJson returns only the inside of a string, so the quotation marks are added here to
      // make it a JSON value.
      const std::string listed = nlohmann::json::parse("\"" + escaped + "\"").get<std::string>();
      const auto state = nlohmann::json::parse(BuildStateDocument(1, "/p", false, c.in, "t"));
      EXPECT_EQ(listed, state.at("reason").get<std::string>());
    } catch (const std::exception& error) {
      ADD_FAILURE() << "invalid JSON for " << escaped << ": " << error.what();
    }
  }
}

TEST(ClientListingEscape, EveryAsciiByteReadsBackThroughAJsonParser) {
  // Stops before 0x80 because a single byte from there on is not valid UTF-8 and would come back
  // as U+FFFD instead of itself.
  for (int byte = 0; byte < 0x80; ++byte) {
    // The count-and-character constructor keeps byte 0 as part of the string, and the brackets
    // would expose a text that was cut short there.
    const std::string raw = "<" + std::string(1, static_cast<char>(byte)) + ">";
    const std::string quoted = "\"" + EscapeJson(raw) + "\"";
    try {
      EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), raw) << "byte " << byte;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "byte " << byte << " gives invalid JSON " << quoted << ": " << error.what();
    }
  }
}

TEST(ClientListingBuild, FramesEntriesWithSingleCommas) {
  struct Case {
    std::vector<ClientListingEntry> entries;
    std::string text;
  };
  // Besides the commas, the cases fix the edges: no entries still gives a full frame, an empty
  // platform reads "unknown", the largest id is printed unsigned, a negative version keeps its
  // sign, and both text members are escaped.
  const Case cases[] = {
      {{}, R"({"clients":[]})"},
      {{{7, "::1:5000", "linux", 2}},
       R"({"clients":[{"id":7,"endpoint":"::1:5000","platform":"linux","version":2}]})"},
      {{{1, "a", "p", 1}, {2, "b", "q", 3}, {3, "c", "r", 4}},
       R"({"clients":[{"id":1,"endpoint":"a","platform":"p","version":1},)"
       R"({"id":2,"endpoint":"b","platform":"q","version":3},)"
       R"({"id":3,"endpoint":"c","platform":"r","version":4}]})"},
      {{{UINT64_MAX, "unknown", "", INT_MIN}},
       R"({"clients":[{"id":18446744073709551615,"endpoint":"unknown","platform":"unknown",)"
       R"("version":-2147483648}]})"},
      {{{9, "\"e\"", "a\\b\tc\x01", INT_MAX}},
       R"({"clients":[{"id":9,"endpoint":"\"e\"","platform":"a\\b\tc\u0001",)"
       R"("version":2147483647}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildClientListing(c.entries), c.text);
}

// The empty listing, with the buffer checked byte by byte around the text.
void ExpectEmptyListing() {
  const std::string empty = R"({"clients":[]})";
  struct Case {
    int capacity;
    int result;
  };
  // The text is 14 bytes and needs one more for its terminator, so 14 is refused and 15 is the
  // smallest capacity that works. 40 leaves spare room inside the stated capacity as well as 8
  // bytes beyond it.
  for (const Case c : {Case{1, 0}, Case{14, 0}, Case{15, 1}, Case{40, 1}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    char buffer[48];
    std::memset(buffer, kSentinel, sizeof buffer);
    // Starts at a value no listing can have, so the check for 14 proves that the length is written
    // on refusal too.
    int length = -1;
    EXPECT_EQ(QRV_GetClientsJson(buffer, c.capacity, &length), c.result);
    EXPECT_EQ(length, 14);
    // A refused call must leave the whole buffer alone, so checking starts at 0. After a success
    // it starts at 15, just past the terminator, which also covers unused bytes within the
    // capacity.
    size_t untouchedFrom = 0;
    if (c.result == 1) {
      EXPECT_EQ(std::string(buffer, 14), empty);
      EXPECT_EQ(buffer[14], '\0');
      untouchedFrom = 15;
    }
    EXPECT_EQ(std::string(buffer + untouchedFrom, sizeof buffer - untouchedFrom),
              std::string(sizeof buffer - untouchedFrom, kSentinel));
  }
}

// Starts the bridge in the middle of the test, because the listing must also be asked for while
// none is running.
TEST(ClientListing, IsEmptyBeforeTheFirstStartAndAfterAStop) {
  {
    SCOPED_TRACE("before the first start");
    ExpectEmptyListing();
  }
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto client = TestClient::Connect(port);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Sync());
  // Shows that the listing was not empty with a client connected, so the empty one after the stop
  // is a real change. The client is still open when the stop comes.
  EXPECT_NE(ListClients(), R"({"clients":[]})");
  QRV_Stop();
  SCOPED_TRACE("after a stop");
  ExpectEmptyListing();
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ClientListingBridge : public BridgeTest {};

// Covers three kinds of client: one that announces platform and version, one that announces
// nothing and so reads "unknown" and 1, and one on IPv6 whose endpoint has no mapped prefix.
TEST_F(ClientListingBridge, ListsEveryClientWithItsPlatformAndVersion) {
  auto first = Connect();
  auto second = Connect();
  auto third = Connect("::1");
  ASSERT_TRUE(first && second && third);
  ASSERT_TRUE(first->SendFrame("PLATFORM=linux"));
  ASSERT_TRUE(first->Hello(3));
  // A later hello replaces the platform; an empty one reads "unknown".
  ASSERT_TRUE(third->SendFrame("PLATFORM=windows"));
  ASSERT_TRUE(third->SendFrame("PLATFORM="));
  ASSERT_TRUE(third->Hello(2));
  // The answer comes after the frames sent before it, so once each Sync returns the platforms and
  // versions are in place.
  for (auto* client : {first.get(), second.get(), third.get()}) ASSERT_TRUE(client->Sync());

  const std::string listing = ListClients();
  const std::string thirdEndpoint = "::1:" + std::to_string(third->localPort());
  std::map<std::string, uint64_t> ids;
  ASSERT_NO_THROW(ids = IdsByEndpoint(listing)) << listing;
  ASSERT_EQ(ids.size(), 3u) << listing;
  // Looking up a missing endpoint with [] inserts id 0 instead of failing; the check that firstId
  // is above 0 and the ids rise catches that.
  const uint64_t firstId = ids[V4Endpoint(*first)];
  const uint64_t secondId = ids[V4Endpoint(*second)];
  const uint64_t thirdId = ids[thirdEndpoint];
  // Ids follow the order in which the clients connected, even though the order of entries in the
  // listing is open.
  EXPECT_TRUE(0 < firstId && firstId < secondId && secondId < thirdId) << listing;
  EXPECT_TRUE(IsListingOf(listing, {Entry(firstId, V4Endpoint(*first), "linux", 3),
                                    Entry(secondId, V4Endpoint(*second), "unknown", 1),
                                    Entry(thirdId, thirdEndpoint, "unknown", 2)}));
}

TEST_F(ClientListingBridge, TooSmallBufferGetsTheLengthAndStaysUntouched) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->SendFrame("PLATFORM=osx"));
  ASSERT_TRUE(first->Sync() && second->Sync());
  const std::string listing = ListClients();
  // 14 is the length of the empty listing, so this makes sure that real entries are being
  // measured.
  ASSERT_GT(listing.size(), 14u);
  const int needed = static_cast<int>(listing.size());

  // The 16 extra bytes lie beyond every capacity passed below and reveal a write past the end.
  std::vector<char> buffer(listing.size() + 16);
  // A capacity equal to the text length is still too small, because the terminator needs one more
  // byte. Half the length shows that no partial text is written.
  for (const int capacity : {1, needed / 2, needed}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    std::fill(buffer.begin(), buffer.end(), kSentinel);
    int length = -1;
    EXPECT_EQ(QRV_GetClientsJson(buffer.data(), capacity, &length), 0);
    EXPECT_EQ(length, needed);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == kSentinel; }));
  }
  std::fill(buffer.begin(), buffer.end(), kSentinel);
  int length = -1;
  ASSERT_EQ(QRV_GetClientsJson(buffer.data(), needed + 1, &length), 1);
  EXPECT_EQ(length, needed);
  EXPECT_EQ(std::string(buffer.data(), listing.size()), listing);
  EXPECT_EQ(buffer[listing.size()], '\0');
  EXPECT_TRUE(std::all_of(buffer.begin() + needed + 1, buffer.end(),
                          [](char c) { return c == kSentinel; }));
}

TEST_F(ClientListingBridge, PlatformTextIsEscapedForJson) {
  const std::string raw = "x\"y\\z\tw\nv\ru\x01t\x1F|Caf\xC3\xA9\x7F!";
  // Two literals are joined because a raw string would keep \xC3 as four characters. The backslash
  // escapes go in the raw part, the real bytes in the ordinary one. DEL and valid UTF-8 pass
  // through unescaped.
  const std::string escaped = R"(x\"y\\z\tw\nv\ru\u0001t\u001f|Caf)"
                              "\xC3\xA9\x7F!";
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("PLATFORM=" + raw));
  ASSERT_TRUE(client->Sync());
  std::string listing = ListClients();
  // Searches for the member only, since id and port differ from run to run.
  EXPECT_NE(listing.find("\"platform\":\"" + escaped + "\""), std::string::npos) << listing;
  try {
    EXPECT_EQ(nlohmann::json::parse(listing)["clients"][0]["platform"].get<std::string>(), raw);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not JSON: " << listing << ": " << error.what();
  }

  // Bytes that are not UTF-8 are replaced, so the host's strict parser still reads the listing.
  auto other = Connect();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->SendFrame("PLATFORM=bad\xFF\xED\xA0\x80ok\xE2\x82"));
  ASSERT_TRUE(other->Sync());
  listing = ListClients();
  // FF gives one replacement, the encoded surrogate ED A0 80 gives three, and the cut-off E2 82 at
  // the end gives one: four before "ok" and one after.
  const std::string expected = Replaced("bad####ok#");
  try {
    // The first client is still connected, so both platforms are listed; a set makes their order
    // irrelevant.
    std::set<std::string> platforms;
    const auto parsed = nlohmann::json::parse(listing);
    for (const auto& entry : parsed.at("clients")) {
      platforms.insert(entry.at("platform").get<std::string>());
    }
    EXPECT_EQ(platforms, (std::set<std::string>{raw, expected}));
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not JSON: " << listing << ": " << error.what();
  }
}

TEST_F(ClientListingBridge, DepartedClientsLeaveTheListing) {
  auto staying = Connect();
  auto leaving = Connect();
  ASSERT_TRUE(staying && leaving);
  ASSERT_TRUE(staying->Sync() && leaving->Sync());
  const auto ids = IdsByEndpoint(ListClients());
  ASSERT_EQ(ids.size(), 2u);
  // Built from the id seen while both clients were connected, so the remaining entry must keep
  // that id after the other one leaves.
  const std::string stayingEntry =
      Entry(ids.at(V4Endpoint(*staying)), V4Endpoint(*staying), "unknown", 1);

  leaving->Close();
  // The bridge notices a closed connection in its own time, so the listing is polled rather than
  // read once.
  EXPECT_TRUE(WaitUntil([&] { return IsListingOf(ListClients(), {stayingEntry}); }, 10s))
      << ListClients();
  QRV_Stop();
  EXPECT_EQ(ListClients(), R"({"clients":[]})");
}

TEST_F(ClientListingBridge, StaysValidJsonWhileClientsComeAndGo) {
  std::atomic<int> listings{0};
  std::atomic<int> broken{0};
  // Written by the lister thread alone and read after Join, so it needs no lock.
  std::string brokenExample;
  BackgroundThread lister([&](const std::atomic<bool>& done) {
    // The round limit ends the thread even if the flag is never set.
    for (int round = 0; round < 100000 && !done.load(); ++round) {
      const std::string listing = ListClients();
      bool good = false;
      try {
        std::set<uint64_t> seen;
        good = true;
        const auto parsed = nlohmann::json::parse(listing);
        for (const auto& client : parsed.at("clients")) {
          // insert returns false in .second for an id already seen, so a client listed twice makes
          // the listing bad. A member that is missing or of the wrong type throws instead and is
          // caught below.
          good = good && client.size() == 4 && client.at("platform").is_string() &&
                 client.at("endpoint").is_string() && client.at("version").get<int>() >= 1 &&
                 seen.insert(client.at("id").get<uint64_t>()).second;
        }
      } catch (const std::exception&) {
        good = false;
      }
      listings.fetch_add(1);
      // fetch_add returns the count before the addition, so only the first bad listing is kept as
      // the example.
      if (!good && broken.fetch_add(1) == 0) brokenExample = listing;
    }
  });
  std::vector<std::unique_ptr<TestClient>> kept;
  for (int i = 0; i < 24; ++i) {
    auto client = Connect();
    ASSERT_NE(client, nullptr);
    // The tab has to be escaped, so escaping also runs while sessions come and go.
    ASSERT_TRUE(client->SendFrame("PLATFORM=tool\t" + std::to_string(i)));
    ASSERT_TRUE(client->Hello(2 + i % 3));
    // Even values of i are kept, 12 of the 24. An odd one is destroyed at the end of its round,
    // often while a listing is being built.
    if (i % 2 == 0) kept.push_back(std::move(client));  // the others close right away
  }
  for (auto& client : kept) ASSERT_TRUE(client->Sync());
  // Waits for the 12 dropped clients to be gone, so the final count of entries is exact.
  ASSERT_TRUE(WaitUntil([] { return QRV_GetConnectionCount() == 12; }, 10s));
  lister.Join();
  EXPECT_EQ(broken.load(), 0) << brokenExample;
  // Without at least one listing taken, zero broken ones would prove nothing.
  EXPECT_GT(listings.load(), 0);
  EXPECT_EQ(IdsByEndpoint(ListClients()).size(), 12u);
}

}  // namespace
}  // namespace quorvane::test
