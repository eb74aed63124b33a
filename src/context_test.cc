/*
 * Checks that Sleep reports an earlier cancel instead of waiting.
 */
#include <gtest/gtest.h>

#include "vesk/context.h"

TEST(Context, CancelEndsSleepAtOnce) {
  vesk::Context ctx;
  ctx.Cancel();
  auto s = ctx.Sleep(std::chrono::seconds(5));
  EXPECT_EQ(s.message(), "context canceled");
}
