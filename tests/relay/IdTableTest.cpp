// The id-keyed table against a std::map doing the same: sequential ids with most entries short
// lived and a few that outlive many turns of the table (the collisions), removals in every order,
// removal by predicate, and the growth and release of its memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "relay/IdTable.h"

namespace quorvane::test {
namespace {

struct TableCase {
  const char* name;
  unsigned seed;
  int operations;
  int lingerOneIn;  // one entry in this many is kept far longer than the others
  size_t window;    // how many recent entries the short-lived ones stay among
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class IdTableTest : public ::testing::TestWithParam<TableCase> {};

void ExpectSame(IdTable<std::string>& table, const std::map<uint64_t, std::string>& model,
                uint64_t nextId) {
  ASSERT_EQ(table.Size(), model.size());
  for (const auto& [id, value] : model) {
    const std::string* found = table.Find(id);
    ASSERT_NE(found, nullptr) << "id " << id;
    EXPECT_EQ(*found, value);
  }
  for (uint64_t id = nextId > 300 ? nextId - 300 : 1; id < nextId + 5; ++id) {
    if (model.count(id) == 0) {
      EXPECT_EQ(table.Find(id), nullptr) << "id " << id;
    }
  }
  size_t visited = 0;
  table.ForEach([&](uint64_t id, const std::string& value) {
    ++visited;
    const auto it = model.find(id);
    ASSERT_NE(it, model.end());
    EXPECT_EQ(value, it->second);
  });
  EXPECT_EQ(visited, model.size());
}

TEST_P(IdTableTest, FindsExactlyWhatAMapWould) {
  const TableCase& c = GetParam();
  std::mt19937 random(c.seed);
  IdTable<std::string> table;
  std::map<uint64_t, std::string> model;
  std::vector<uint64_t> recent;
  uint64_t nextId = 1;
  for (int step = 0; step < c.operations; ++step) {
    const unsigned pick = random() % 100;
    if (pick < 50 || recent.empty()) {
      const uint64_t id = nextId++;
      const std::string value = "v" + std::to_string(id);
      table.Add(id) = value;
      model[id] = value;
      if (random() % static_cast<unsigned>(c.lingerOneIn) != 0) recent.push_back(id);
      if (recent.size() > c.window) {
        // The oldest short-lived entry goes now, or another one among the recent.
        const size_t at = random() % 2 == 0 ? 0 : random() % recent.size();
        table.Remove(recent[at]);
        model.erase(recent[at]);
        recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(at));
      }
    } else if (pick < 95) {
      const size_t at = random() % recent.size();
      table.Remove(recent[at]);
      model.erase(recent[at]);
      recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      table.Remove(nextId + 7);                    // never added
      const uint64_t any = 1 + random() % nextId;  // perhaps gone already, perhaps lingering
      table.Remove(any);
      model.erase(any);
      recent.erase(std::remove(recent.begin(), recent.end(), any), recent.end());
    }
    if (step % 97 == 0) ExpectSame(table, model, nextId);
  }
  ExpectSame(table, model, nextId);
  EXPECT_LE(table.Capacity(), 4 * std::max<size_t>(model.size(), 64)) << "grows with what lives";

  const auto odd = [](uint64_t id, const std::string&) { return id % 2 == 1; };
  table.RemoveIf(odd);
  for (auto it = model.begin(); it != model.end();) {
    it = it->first % 2 == 1 ? model.erase(it) : std::next(it);
  }
  ExpectSame(table, model, nextId);
  table.RemoveIf([](uint64_t, const std::string&) { return true; });
  EXPECT_EQ(table.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Workloads, IdTableTest,
                         ::testing::Values(TableCase{"ShortLived", 1, 20000, 1000000, 8},
                                           TableCase{"SomeLinger", 2, 20000, 50, 8},
                                           TableCase{"ManyLinger", 3, 20000, 5, 40},
                                           TableCase{"WideWindow", 4, 20000, 200, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdTable, ABurstsMemoryGoesBackWhenItEmpties) {
  IdTable<std::string> table;
  for (uint64_t id = 1; id <= 10000; ++id) table.Add(id) = "x";
  EXPECT_GE(table.Capacity(), 20000u);
  for (uint64_t id = 10000; id >= 1; --id) table.Remove(id);
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_LT(table.Capacity(), 20000u);
  table.Add(10001) = "again";
  EXPECT_EQ(*table.Find(10001), "again");
}

}  // namespace
}  // namespace quorvane::test
