// The fixture of the unit tests: a fresh fake platform for every test, and a
// check at its end that every platform object was released exactly once.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"

class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    EXPECT_THAT(fake::checkLedger(), ::testing::IsEmpty());
  }
  fake::Scenario& scenario() { return fake::scenario(); }
};
