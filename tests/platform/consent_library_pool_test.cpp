// The fake's log marks each consent-library call that no autorelease pool
// surrounds: those marks are what the exact call logs of the probes rely on
// to catch a call that leaves its pool.
#include "platform/autorelease_pool.h"
#include "platform/consent_library.h"
#include "platform/objects.h"
#include "tests/support/fake_platform_test.h"

namespace {

using ::testing::ElementsAre;

struct ConsentCall {
  const char* name;
  void (*call)();
  const char* logged;
};

const ConsentCall kConsentCalls[] = {
    {"Open",
     [] {
       platform::dlopen(platform::kConsentLibraryPath, platform::kRtldNow);
     },
     "dlopen(/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC, "
     "2)"},
    {"LookUp",
     [] { platform::dlsym(nullptr, platform::kConsentPreflightSymbol); },
     "dlsym(TCCAccessPreflight)"},
    {"Close", [] { platform::dlclose(nullptr); }, "dlclose()"},
};

class ConsentLibraryPool : public FakePlatformTest,
                           public ::testing::WithParamInterface<ConsentCall> {};

TEST_P(ConsentLibraryPool, ACallOutsideAPoolIsMarked) {
  GetParam().call();
  EXPECT_THAT(fake::callLog(),
              ElementsAre(std::string(GetParam().logged) + " without a pool"));
}

TEST_P(ConsentLibraryPool, ACallInsideAPoolIsNot) {
  platform::inAutoreleasePool([] { GetParam().call(); });
  EXPECT_THAT(fake::callLog(), ElementsAre(GetParam().logged));
}

class ConsentFunctionPool : public FakePlatformTest {};

// The consent function itself, reached as the probe reaches it.
TEST_F(ConsentFunctionPool, ACallOutsideAPoolIsMarked) {
  scenario().consentLibrary = fake::ConsentLibrary::present;
  auto preflight = platform::inAutoreleasePool([] {
    return reinterpret_cast<platform::TCCAccessPreflightFunction>(
        platform::dlsym(nullptr, platform::kConsentPreflightSymbol));
  });
  ASSERT_NE(preflight, nullptr);
  platform::TextRef service = platform::createText("kTCCServiceAudioCapture");
  preflight(service, nullptr);
  platform::release(service);
  EXPECT_THAT(fake::callLog(),
              ElementsAre("dlsym(TCCAccessPreflight)",
                          "TCCAccessPreflight(kTCCServiceAudioCapture, null) "
                          "without a pool",
                          "release(\"kTCCServiceAudioCapture\")"));
}

INSTANTIATE_TEST_SUITE_P(Calls, ConsentLibraryPool,
                         ::testing::ValuesIn(kConsentCalls),
                         [](const auto& info) { return info.param.name; });

}  // namespace
