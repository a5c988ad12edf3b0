/*
 * Checks single steps of NextSmoothing against a table, then walks its whole range up and back.
 */
#include "app/smoothing_steps.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(SmoothingStepsTest, EveryStepIsReachableBothWays) {
  struct Case {
    double from;
    int direction;
    double to;
  };
  // 0.85 lies between two settings and steps to the neighbour on either side.
  const Case cases[] = {
      {0.6, -1, 0.5}, {0.6, +1, 0.7}, {0.9, +1, 0.95}, {0.95, +1, 0.95}, {0.95, -1, 0.9},
      {0.0, -1, 0.0}, {0.0, +1, 0.1}, {0.85, -1, 0.8}, {0.85, +1, 0.9},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(NextSmoothing(c.from, c.direction), c.to) << c.from;

  // Up from 0 to the top and down again visits the same eleven settings.
  std::set<int> up, down;
  double s = 0.0;
  // One pass more than there are settings: 0.95 comes twice and adds nothing.
  for (int i = 0; i < 12; ++i) {
    // Whole hundredths compare exactly despite rounding errors in s.
    up.insert(static_cast<int>(s * 100 + 0.5));
    s = NextSmoothing(s, +1);
  }
  for (int i = 0; i < 12; ++i) {
    down.insert(static_cast<int>(s * 100 + 0.5));
    s = NextSmoothing(s, -1);
  }
  EXPECT_EQ(up.size(), 11u);
  EXPECT_EQ(up, down);
  EXPECT_EQ(down.count(60), 1u);
}

}  // namespace
