// The macOS layer on the machine that runs it: what the system answers has
// the form that the program relies on. Built and run only on macOS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/audio_system.h"
#include "platform/capture_authorization.h"
#include "platform/errors.h"
#include "platform/objects.h"
#include "platform/system_version.h"
#include "tests/support/skips.h"

namespace {

using namespace platform;
using ::testing::StartsWith;

class SystemErrorText : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(SystemErrorText, NamesTheDomainAndTheStatusWithItsSign) {
  EXPECT_THAT(errorDescription(NSOSStatusErrorDomain, GetParam()),
              StartsWith("Error Domain=NSOSStatusErrorDomain Code=" +
                         std::to_string(GetParam()) + " "));
}

INSTANTIATE_TEST_SUITE_P(Statuses, SystemErrorText,
                         ::testing::Values(-50, 0x756E6F70, INT32_MIN));

TEST(SystemVersion, ComparesWithTheRunningSystem) {
  EXPECT_TRUE(isOperatingSystemAtLeastVersion({13, 0, 0}));
  EXPECT_FALSE(isOperatingSystemAtLeastVersion({99, 0, 0}));
}

TEST(SystemAuthorization, IsOneOfTheKnownStatuses) {
  const AVAuthorizationStatus status =
      authorizationStatusForMediaType(AVMediaType::audio);
  EXPECT_GE(status, AVAuthorizationStatusNotDetermined);
  EXPECT_LE(status, AVAuthorizationStatusAuthorized);
}

TEST(SystemTapDescription, IsTheSystemsFrom14_2AndGoesWithItsRelease) {
  OwnedRef noProcesses(createArray({}));
  OwnedRef description(
      createMonoGlobalTapButExcludeProcesses(noProcesses.get()));
  if (!isOperatingSystemAtLeastVersion({14, 2, 0})) {
    // Before 14.2 there is no description, and no tap to make from one.
    EXPECT_FALSE(description);
    AudioObjectID tap = kAudioObjectUnknown;
    EXPECT_EQ(AudioHardwareCreateProcessTap(description.get(), &tap),
              kAudioHardwareUnsupportedOperationError);
    return;
  }
  ASSERT_TRUE(description);
  OwnedRef name(createText("Velk-Audio-Permission"));
  tapDescriptionSetName(description.get(), name.get());
  tapDescriptionSetMuteBehavior(description.get(), CATapUnmuted);
  tapDescriptionSetPrivate(description.get(), true);
  // The description keeps its own copy of the name.
  name.reset();
  description.reset();
}

// A description that could not be made is refused with a status, which the
// probe reports as it does any failed call, and is never handed on: from
// 14.2 by the layer's own guard, before it because there are no taps.
TEST(SystemTapDescription, ANullOneMakesNoTap) {
  AudioObjectID tap = kAudioObjectUnknown;
  EXPECT_EQ(AudioHardwareCreateProcessTap(nullptr, &tap),
            isOperatingSystemAtLeastVersion({14, 2, 0})
                ? kAudioHardwareIllegalOperationError
                : kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(tap, kAudioObjectUnknown);
}

TEST(SystemAudio, ListsItsProcessObjectsInWholeIDs) {
  // The system object has process objects from macOS 14.2 on.
  if (!isOperatingSystemAtLeastVersion({14, 2, 0})) {
    SKIP_NOT_APPLICABLE("the process list comes with macOS 14.2");
  }
  const AudioObjectPropertyAddress address{
      kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
      kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address,
                                           0, nullptr, &size),
            kAudioHardwareNoError);
  EXPECT_EQ(size % sizeof(AudioObjectID), 0u);
}

TEST(SystemAudio, AnUnknownObjectAnswersWithAStatus) {
  const AudioObjectPropertyAddress address{kAudioProcessPropertyPID,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  std::int32_t pid = -1;
  std::uint32_t size = sizeof pid;
  EXPECT_NE(AudioObjectGetPropertyData(kAudioObjectUnknown, &address, 0,
                                       nullptr, &size, &pid),
            kAudioHardwareNoError);
}

}  // namespace
