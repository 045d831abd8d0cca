// inAutoreleasePool takes a callable however it is passed, with or without a
// result, and calls it inside a pool. The cases are as much a compile test:
// each way of passing it instantiates the template anew.
#include "platform/autorelease_pool.h"

#include <gtest/gtest.h>

namespace {

// A callable that notes how many pools were open when it ran.
struct Noting {
  int* seen;
  void operator()() const { *seen = platform::openAutoreleasePools(); }
};

struct Answering {
  int* seen;
  int operator()() const {
    *seen = platform::openAutoreleasePools();
    return 42;
  }
};

TEST(AutoreleasePool, ACallableThatReturnsNothingRunsInsideAPool) {
  int lvalueSeen = 0, constSeen = 0, rvalueSeen = 0;
  Noting lvalue{&lvalueSeen};
  const Noting constLvalue{&constSeen};
  platform::inAutoreleasePool(lvalue);
  platform::inAutoreleasePool(constLvalue);
  platform::inAutoreleasePool(Noting{&rvalueSeen});
  EXPECT_EQ(lvalueSeen, 1);
  EXPECT_EQ(constSeen, 1);
  EXPECT_EQ(rvalueSeen, 1);
  EXPECT_EQ(platform::openAutoreleasePools(), 0);
}

TEST(AutoreleasePool, ACallableWithAResultRunsInsideAPoolAndGivesIt) {
  int lvalueSeen = 0, constSeen = 0, rvalueSeen = 0;
  Answering lvalue{&lvalueSeen};
  const Answering constLvalue{&constSeen};
  EXPECT_EQ(platform::inAutoreleasePool(lvalue), 42);
  EXPECT_EQ(platform::inAutoreleasePool(constLvalue), 42);
  EXPECT_EQ(platform::inAutoreleasePool(Answering{&rvalueSeen}), 42);
  EXPECT_EQ(lvalueSeen, 1);
  EXPECT_EQ(constSeen, 1);
  EXPECT_EQ(rvalueSeen, 1);
  EXPECT_EQ(platform::openAutoreleasePools(), 0);
}

}  // namespace
