// The request's path through the macOS layer on the machine's own audio
// system, short of starting the device: the private tap, the private
// aggregate device, its tap list and its input procedure are made and
// undone. No input ever runs, so no consent prompt can come.
#include <CoreAudio/CoreAudio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "platform/audio_system.h"
#include "platform/files_and_threads.h"
#include "platform/objects.h"

namespace {

using platform::OwnedRef;

// The ids that a list property of the system object holds now.
std::vector<AudioObjectID> systemList(AudioObjectPropertySelector selector) {
  const AudioObjectPropertyAddress address{selector,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0,
                                     nullptr, &size) != noErr) {
    return {};
  }
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr,
                                 &size, ids.data()) != noErr) {
    return {};
  }
  ids.resize(size / sizeof(AudioObjectID));
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool holds(const std::vector<AudioObjectID>& ids, AudioObjectID id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

constexpr platform::AudioObjectPropertyAddress globalAddress(
    std::uint32_t selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal,
          platform::kAudioObjectPropertyElementMain};
}

// The tap list of a device as texts, or nothing when it does not read as
// an array of texts.
std::vector<std::string> tapList(AudioObjectID device) {
  const platform::AudioObjectPropertyAddress list =
      globalAddress(platform::kAudioAggregateDevicePropertyTapList);
  OwnedRef uids;
  std::uint32_t size = sizeof(platform::ObjectRef);
  if (platform::AudioObjectGetPropertyData(device, &list, 0, nullptr, &size,
                                           uids.slot()) != noErr ||
      !uids || !platform::isArray(uids.get())) {
    return {};
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < platform::arrayCount(uids.get()); ++i) {
    const platform::ObjectRef uid = platform::arrayItem(uids.get(), i);
    if (!platform::isText(uid)) return {};
    texts.push_back(platform::copyText(uid));
  }
  return texts;
}

void ignoreInput(const platform::AudioTimeStamp*,
                 const platform::AudioBufferList*,
                 const platform::AudioTimeStamp*, platform::AudioBufferList*,
                 const platform::AudioTimeStamp*) {}

// What the case made, undone in the reverse order whatever stops it.
struct Made {
  AudioObjectID tap = kAudioObjectUnknown;
  AudioObjectID device = kAudioObjectUnknown;
  platform::AudioDeviceIOProcID procedure = nullptr;

  void undo() {
    if (procedure != nullptr) {
      EXPECT_EQ(platform::AudioDeviceDestroyIOProcID(device, procedure), noErr);
    }
    if (device != kAudioObjectUnknown) {
      EXPECT_EQ(platform::AudioHardwareDestroyAggregateDevice(device), noErr);
    }
    if (tap != kAudioObjectUnknown) {
      EXPECT_EQ(platform::AudioHardwareDestroyProcessTap(tap), noErr);
    }
    procedure = nullptr;
    device = tap = kAudioObjectUnknown;
  }
  ~Made() { undo(); }
};

OwnedRef aggregateDescription() {
  OwnedRef nameKey(platform::createText(platform::kAggregateDeviceNameKey));
  OwnedRef uidKey(platform::createText(platform::kAggregateDeviceUIDKey));
  OwnedRef privateKey(
      platform::createText(platform::kAggregateDeviceIsPrivateKey));
  OwnedRef name(platform::createText("Velk-Audio-Test-Device"));
  OwnedRef uid(platform::createText(platform::createUUIDString()));
  OwnedRef isPrivate(platform::createNumber(1));
  const platform::ObjectRef keys[] = {nameKey.get(), uidKey.get(),
                                      privateKey.get()};
  const platform::ObjectRef values[] = {name.get(), uid.get(), isPrivate.get()};
  return OwnedRef(platform::createDictionary(keys, values));
}

API_AVAILABLE(macos(14.2))
void walkTheRequestPath() {
  const std::vector<AudioObjectID> tapsBefore =
      systemList(kAudioHardwarePropertyTapList);
  const std::vector<AudioObjectID> devicesBefore =
      systemList(kAudioHardwarePropertyDevices);
  Made made;

  OwnedRef noProcesses(platform::createArray({}));
  OwnedRef description(
      platform::createMonoGlobalTapButExcludeProcesses(noProcesses.get()));
  ASSERT_TRUE(description);
  OwnedRef tapName(platform::createText("Velk-Audio-Test-Tap"));
  platform::tapDescriptionSetName(description.get(), tapName.get());
  platform::tapDescriptionSetMuteBehavior(description.get(),
                                          platform::CATapUnmuted);
  platform::tapDescriptionSetPrivate(description.get(), true);
  const OSStatus refused =
      platform::AudioHardwareCreateProcessTap(description.get(), &made.tap);
  if (refused != noErr) {
    // The one outcome that passes without the whole path: the machine
    // would not make a tap, and kept nothing of the attempt.
    made.tap = kAudioObjectUnknown;
    EXPECT_EQ(systemList(kAudioHardwarePropertyTapList), tapsBefore);
    EXPECT_EQ(systemList(kAudioHardwarePropertyDevices), devicesBefore);
    std::cout << "this machine refused to create a process tap (status "
              << refused << "); nothing was left behind\n";
    return;
  }
  ASSERT_NE(made.tap, kAudioObjectUnknown);

  OwnedRef aggregate = aggregateDescription();
  ASSERT_EQ(platform::AudioHardwareCreateAggregateDevice(aggregate.get(),
                                                         &made.device),
            noErr);
  ASSERT_NE(made.device, kAudioObjectUnknown);

  const platform::AudioObjectPropertyAddress uidAddress =
      globalAddress(platform::kAudioTapPropertyUID);
  OwnedRef tapUID;
  std::uint32_t size = sizeof(platform::ObjectRef);
  ASSERT_EQ(platform::AudioObjectGetPropertyData(made.tap, &uidAddress, 0,
                                                 nullptr, &size, tapUID.slot()),
            noErr);
  ASSERT_TRUE(tapUID);
  ASSERT_TRUE(platform::isText(tapUID.get()));
  const std::string uid = platform::copyText(tapUID.get());
  EXPECT_EQ(tapList(made.device), std::vector<std::string>{});

  const platform::ObjectRef uids[] = {tapUID.get()};
  OwnedRef newList(platform::createArray(uids));
  const platform::ArrayRef newListRef = newList.get();
  const platform::AudioObjectPropertyAddress list =
      globalAddress(platform::kAudioAggregateDevicePropertyTapList);
  ASSERT_EQ(platform::AudioObjectSetPropertyData(
                made.device, &list, 0, nullptr, sizeof newListRef, &newListRef),
            noErr);
  EXPECT_EQ(tapList(made.device), std::vector<std::string>{uid});

  dispatch_queue_t queue =
      dispatch_queue_create("velk-audio.test", DISPATCH_QUEUE_SERIAL);
  const OSStatus created = platform::AudioDeviceCreateIOProcIDWithBlock(
      &made.procedure, made.device, queue, ignoreInput);
  dispatch_release(queue);
  ASSERT_EQ(created, noErr);
  ASSERT_NE(made.procedure, nullptr);

  const AudioObjectID tap = made.tap, device = made.device;
  made.undo();
  EXPECT_FALSE(holds(systemList(kAudioHardwarePropertyTapList), tap));
  EXPECT_FALSE(holds(systemList(kAudioHardwarePropertyDevices), device));
}

TEST(RequestPath, MakesAndUndoesEverythingShortOfStartingTheDevice) {
  if (__builtin_available(macOS 14.2, *)) {
    walkTheRequestPath();
  } else {
    GTEST_SKIP() << "process taps come with macOS 14.2";
  }
}

}  // namespace
