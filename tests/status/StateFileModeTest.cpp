// The state file's permission bits, which POSIX file systems keep: a new file gets what the
// process's umask allows of 0644, and an existing file keeps its own mode when it is rewritten.
#include <sys/stat.h>

#include <string>

#include "status/StatusTestSupport.h"
#include "support/ScopedBridge.h"

namespace quorvane::test {
namespace {

TEST(StateFileMode, ANewFileGetsWhatTheUmaskAllowsOfReadWriteForTheOwnerAndReadForAll) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string path = scratch.File("state.json");
  ScopedBridge bridge(0, path, "/p/Assets");
  ASSERT_TRUE(bridge.started());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST(StateFileMode, AnExistingLongerFileIsReplacedWhollyAndKeepsItsMode) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string path = scratch.File("state.json");
  ASSERT_TRUE(WriteWholeFile(path, "{\n" + std::string(10000, 'x') + "\n}"));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ScopedBridge bridge(0, path, "/p/Assets");
  ASSERT_TRUE(bridge.started());
  EXPECT_TRUE(
      IsStateDocument(ReadWholeFile(path), bridge.port(), "\"/p/Assets\"", false, "\"ready\""));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace quorvane::test
