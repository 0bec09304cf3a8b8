// The byte buffer on its own: contents survive every way it grows, and large mappings are recycled
// (the next large buffer writes into the same, already mapped pages) within a bound, and all
// unmapped when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "support/System.h"

namespace quorvane::test {
namespace {

class ByteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ByteBuffer::ReleaseRecycled(); }
  void TearDown() override { ByteBuffer::ReleaseRecycled(); }
};

std::string Pattern(size_t length, char seed) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(seed + static_cast<char>(i % 61));
  return text;
}

struct GrowthCase {
  const char* name;
  std::vector<size_t> pieces;  // appended one after the other
};
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class ByteBufferGrowthTest : public ByteBufferTest,
                             public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(ByteBufferGrowthTest, KeepsEveryByteWhereverItsMemoryMoves) {
  ByteBuffer buffer;
  std::string expected;
  char seed = 'a';
  for (size_t piece : GetParam().pieces) {
    const std::string bytes = Pattern(piece, seed++);
    buffer.Append(bytes);
    expected += bytes;
    ASSERT_EQ(buffer.View(), expected) << "after " << expected.size() << " bytes";
  }
  // A recycled mapping taken over keeps the bytes too.
  ByteBuffer other;
  other.Append(Pattern(ByteBuffer::kMapThreshold, 'q'));
  other.Free();
  const size_t before = buffer.Capacity();
  buffer.ReserveRecycled(ByteBuffer::kMapThreshold);
  EXPECT_GE(buffer.Capacity(), before);
  EXPECT_EQ(buffer.View(), expected);
}

INSTANTIATE_TEST_SUITE_P(Pieces, ByteBufferGrowthTest,
                         ::testing::Values(GrowthCase{"SmallOnly", {1, 7, 100, 4000}},
                                           GrowthCase{"SmallIntoMapping", {200u << 10, 100u << 10}},
                                           GrowthCase{"MappingGrowsTwice",
                                                      {300u << 10, 300u << 10, 600u << 10}},
                                           GrowthCase{"OneLargePiece", {3u << 20}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ByteBufferTest, TheNextLargeBufferOfASizeWritesIntoTheSamePages) {
  ByteBuffer first;
  first.Reserve(1u << 20);
  first.Append(Pattern(1u << 20, 'x'));
  const char* pages = first.Data();
  first.Free();
  EXPECT_EQ(ByteBuffer::RecycledBytes(), size_t{1} << 20);

  ByteBuffer second;
  second.Reserve(900u << 10);  // the same size of mapping
  EXPECT_EQ(second.Data(), pages);
  EXPECT_TRUE(PagesResident(second.Data(), second.Capacity())) << "reused pages fault no more";
  EXPECT_EQ(ByteBuffer::RecycledBytes(), 0u);
  second.Append(Pattern(900u << 10, 'y'));
  EXPECT_EQ(second.View(), Pattern(900u << 10, 'y'));
}

TEST_F(ByteBufferTest, ReserveRecycledTakesOnlyMemoryAlreadyHeld) {
  ByteBuffer buffer;
  buffer.Append("head");
  EXPECT_FALSE(buffer.ReserveRecycled(4u << 20)) << "nothing recycled yet";
  EXPECT_EQ(buffer.View(), "head");
  EXPECT_FALSE(buffer.ReserveRecycled(ByteBuffer::kMapThreshold - 1)) << "small: malloc's job";
  EXPECT_TRUE(buffer.ReserveRecycled(buffer.Capacity())) << "room it has already";

  ByteBuffer big;
  big.Reserve(4u << 20);
  big.Free();
  EXPECT_TRUE(buffer.ReserveRecycled((3u << 20) + 1));
  EXPECT_GE(buffer.Capacity(), (3u << 20) + 1);
  EXPECT_EQ(buffer.View(), "head");
}

TEST_F(ByteBufferTest, TheCacheKeepsAFewOfEachSizeWithinItsBoundAndReleasesThemAll) {
  {
    std::vector<ByteBuffer> buffers(5);
    for (auto& buffer : buffers) buffer.Reserve(1u << 20);
  }
  EXPECT_EQ(ByteBuffer::RecycledBytes(), size_t{2} << 20) << "two of a size";
  {
    // Virtual memory only: nothing is written.
    std::vector<ByteBuffer> buffers(4);
    for (auto& buffer : buffers) buffer.Reserve(ByteBuffer::kRecycledLimit / 2);
  }
  EXPECT_LE(ByteBuffer::RecycledBytes(), ByteBuffer::kRecycledLimit);
  EXPECT_GE(ByteBuffer::RecycledBytes(), ByteBuffer::kRecycledLimit / 2);
  {
    ByteBuffer tooLarge;
    tooLarge.Reserve(ByteBuffer::kRecycledLimit * 2);
  }
  EXPECT_LE(ByteBuffer::RecycledBytes(), ByteBuffer::kRecycledLimit);
  ByteBuffer::ReleaseRecycled();
  EXPECT_EQ(ByteBuffer::RecycledBytes(), 0u);
  ByteBuffer fresh;
  EXPECT_FALSE(fresh.ReserveRecycled(1u << 20));
}

// A stop releases the cache before it drops what the tools still had queued: those frames must
// not fill it again, while the next run's first large buffer turns recycling back on.
TEST_F(ByteBufferTest, AfterAReleaseFreedMappingsAreUnmappedUntilTheNextLargeBuffer) {
  ByteBuffer queued;
  queued.Reserve(1u << 20);
  ByteBuffer::ReleaseRecycled();
  queued.Free();
  EXPECT_EQ(ByteBuffer::RecycledBytes(), 0u);
  ByteBuffer next;
  next.Reserve(1u << 20);
  next.Free();
  EXPECT_EQ(ByteBuffer::RecycledBytes(), size_t{1} << 20);
}

}  // namespace
}  // namespace quorvane::test
