// The OS-status error domain that the program names is the system's own:
// Core Foundation's constant is the same string as Foundation's
// NSOSStatusErrorDomain, which a C++ file cannot name.
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/objects.h"

namespace {

TEST(SystemErrorDomain, IsTheOneThatTheProgramNames) {
  const auto domain = static_cast<platform::TextRef>(
      static_cast<CFTypeRef>(kCFErrorDomainOSStatus));
  EXPECT_EQ(platform::copyText(domain),
            std::string(platform::NSOSStatusErrorDomain));
}

}  // namespace
