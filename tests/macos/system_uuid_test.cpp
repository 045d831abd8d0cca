// The system's UUIDs: on macOS, and on Linux against the open-source Core
// Foundation.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "platform/files_and_threads.h"

namespace {

using platform::createUUIDString;

TEST(SystemUUID, IsAFreshUpperCaseUUIDEachTime) {
  const std::string first = createUUIDString();
  const std::string second = createUUIDString();
  ASSERT_EQ(first.size(), 36u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(first[i], '-') << first;
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[i])) &&
                  !std::islower(static_cast<unsigned char>(first[i])))
          << first;
    }
  }
  EXPECT_NE(first, second);
}

}  // namespace
