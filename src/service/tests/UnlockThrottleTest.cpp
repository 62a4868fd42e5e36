// How fast one user may guess secrets through the service.
#include <gtest/gtest.h>

#include "service/UnlockThrottle.h"

namespace {

using namespace std::chrono_literals;

TEST(UnlockThrottle, AFewWrongSecretsAreFreeThenOneEachPauseAndAnUnlockForgetsThem) {
  UnlockThrottle throttle;
  const GUID volume{1}, other{2};
  const auto start = UnlockThrottle::Clock::time_point{} + 1h;
  auto t = start;
  for (int i = 0; i < UnlockThrottle::kFreeTries; ++i) {
    ASSERT_TRUE(throttle.mayTry(1000, volume, t)) << i;
    throttle.note(1000, volume, true, false, t);
    t += 1s;
  }
  EXPECT_FALSE(throttle.mayTry(1000, volume, t));
  // Another volume, another user, root: each on its own account.
  EXPECT_TRUE(throttle.mayTry(1000, other, t));
  EXPECT_TRUE(throttle.mayTry(1001, volume, t));
  throttle.note(0, volume, true, false, t);
  EXPECT_TRUE(throttle.mayTry(0, volume, t));
  // Answers that are no wrong guess (locked, a security chip) neither count nor forgive.
  throttle.note(1000, volume, false, false, t);
  EXPECT_FALSE(throttle.mayTry(1000, volume, t));
  // One more once the pause since the last wrong one has passed, then a pause again.
  const auto last = start + std::chrono::seconds(UnlockThrottle::kFreeTries - 1);
  EXPECT_FALSE(throttle.mayTry(1000, volume, last + UnlockThrottle::kPause - 1s));
  t = last + UnlockThrottle::kPause;
  EXPECT_TRUE(throttle.mayTry(1000, volume, t));
  throttle.note(1000, volume, true, false, t);
  EXPECT_FALSE(throttle.mayTry(1000, volume, t + 1s));
  // The right secret forgets the count.
  t += UnlockThrottle::kPause;
  throttle.note(1000, volume, false, true, t);
  for (int i = 0; i < UnlockThrottle::kFreeTries; ++i) {
    EXPECT_TRUE(throttle.mayTry(1000, volume, t)) << i;
    throttle.note(1000, volume, true, false, t);
  }
  EXPECT_FALSE(throttle.mayTry(1000, volume, t));
}

}  // namespace
