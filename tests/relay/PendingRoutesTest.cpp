// The routes on their own: each taken once, a tool's routes dropped together and no other's, and
// a route that waits while thousands of others come and go is still found.
#include <gtest/gtest.h>

#include <string>

#include "relay/PendingRoutes.h"

namespace quorvane::test {
namespace {

PendingRequest Route(uint64_t sessionId, std::string clientId) {
  PendingRequest route;
  route.sessionId = sessionId;
  route.clientRequestId = std::move(clientId);
  return route;
}

TEST(PendingRoutes, EachRouteIsTakenOnceEvenAfterManyOthersPassed) {
  PendingRoutes routes;
  routes.Add(1, Route(7, "slow"));  // never answered while the others pass
  for (uint64_t id = 2; id < 5000; ++id) {
    routes.Add(id, Route(8, "r" + std::to_string(id)));
    const auto taken = routes.Take(id);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->clientRequestId, "r" + std::to_string(id));
    ASSERT_FALSE(routes.Take(id)) << "delivered at most once";
  }
  EXPECT_EQ(routes.Size(), 1u);
  const auto slow = routes.Take(1);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->sessionId, 7u);
  EXPECT_EQ(slow->clientRequestId, "slow");
  EXPECT_FALSE(routes.Take(123456)) << "never added";
}

TEST(PendingRoutes, ADisconnectDropsThatToolsRoutesOnly) {
  PendingRoutes routes;
  for (uint64_t id = 1; id <= 300; ++id) routes.Add(id, Route(id % 3, std::to_string(id)));
  routes.DropSession(1);
  EXPECT_EQ(routes.Size(), 200u);
  for (uint64_t id = 1; id <= 300; ++id) {
    const auto taken = routes.Take(id);
    ASSERT_EQ(taken.has_value(), id % 3 != 1) << "id " << id;
    if (taken) {
      EXPECT_EQ(taken->clientRequestId, std::to_string(id));
    }
  }
  routes.Add(301, Route(2, "after"));
  routes.Clear();
  EXPECT_EQ(routes.Size(), 0u);
  EXPECT_FALSE(routes.Take(301));
}

}  // namespace
}  // namespace quorvane::test
