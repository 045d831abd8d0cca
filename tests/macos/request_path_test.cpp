// The request's path through the probe itself on the machine's own audio
// system, short of starting the device: TapProbe::prepare() makes the private
// tap, the private aggregate device, its tap list and its input procedure,
// and stop() undoes them. No input ever runs, so no consent prompt can come.
//
// Other processes may add and remove devices and taps at any moment, so the
// case looks only at its own objects, found by their names, and property
// changes are asynchronous, so what it set and undid is waited for.
#include <CoreAudio/CoreAudio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "permissions/capture_error.h"
#include "permissions/tap_probe.h"
#include "platform/audio_system.h"
#include "platform/objects.h"
#include "tests/support/skips.h"

namespace {

using platform::OwnedRef;
using Ids = std::vector<AudioObjectID>;

// The name that the probe gives its device.
constexpr const char* kDeviceName = "Velk-Permission-Device";

constexpr platform::AudioObjectPropertyAddress globalAddress(
    std::uint32_t selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal,
          platform::kAudioObjectPropertyElementMain};
}

// The ids that a list property of the system object holds now, or nothing
// when the list cannot be read.
std::optional<Ids> systemList(AudioObjectPropertySelector selector) {
  const platform::AudioObjectPropertyAddress address = globalAddress(selector);
  std::uint32_t size = 0;
  if (platform::AudioObjectGetPropertyDataSize(
          kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr) {
    return std::nullopt;
  }
  Ids ids(size / sizeof(AudioObjectID));
  if (platform::AudioObjectGetPropertyData(kAudioObjectSystemObject, &address,
                                           0, nullptr, &size,
                                           ids.data()) != noErr) {
    return std::nullopt;
  }
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

// A text property of an object (a name, a UID), or nothing when it does not
// read as a text.
std::optional<std::string> textProperty(AudioObjectID object,
                                        AudioObjectPropertySelector selector) {
  const platform::AudioObjectPropertyAddress address = globalAddress(selector);
  OwnedRef text;
  std::uint32_t size = sizeof(platform::ObjectRef);
  if (platform::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size,
                                           text.slot()) != noErr ||
      !text || !platform::isText(text.get())) {
    return std::nullopt;
  }
  return platform::copyText(text.get());
}

// The objects of a system list whose text property is the given text, or
// nothing when the list cannot be read. An object that went between the
// two reads has no text and does not count.
std::optional<Ids> objectsWhere(AudioObjectPropertySelector list,
                                AudioObjectPropertySelector property,
                                const std::string& text) {
  std::optional<Ids> ids = systemList(list);
  if (!ids) return std::nullopt;
  Ids matching;
  for (AudioObjectID id : *ids) {
    if (textProperty(id, property) == text) matching.push_back(id);
  }
  return matching;
}

// The tap list of a device as texts, or nothing when it does not read as
// an array of texts.
std::optional<std::vector<std::string>> tapList(AudioObjectID device) {
  const platform::AudioObjectPropertyAddress address =
      globalAddress(platform::kAudioAggregateDevicePropertyTapList);
  OwnedRef uids;
  std::uint32_t size = sizeof(platform::ObjectRef);
  if (platform::AudioObjectGetPropertyData(device, &address, 0, nullptr, &size,
                                           uids.slot()) != noErr ||
      !uids || !platform::isArray(uids.get())) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < platform::arrayCount(uids.get()); ++i) {
    const platform::ObjectRef uid = platform::arrayItem(uids.get(), i);
    if (!platform::isText(uid)) return std::nullopt;
    texts.push_back(platform::copyText(uid));
  }
  return texts;
}

// The number of input streams of a device (kAudioDevicePropertyStreams in
// the input scope), or nothing when it cannot be read.
std::optional<std::size_t> inputStreams(AudioObjectID device) {
  const platform::AudioObjectPropertyAddress address{
      kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
      platform::kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (platform::AudioObjectGetPropertyDataSize(device, &address, 0, nullptr,
                                               &size) != noErr) {
    return std::nullopt;
  }
  return size / sizeof(AudioStreamID);
}

// Whether the system has a default output device. A hosted runner may start
// without its null audio device, and the probe's device, whose tap takes
// what is played, may then get no input stream.
bool hasDefaultOutputDevice() {
  const platform::AudioObjectPropertyAddress address =
      globalAddress(kAudioHardwarePropertyDefaultOutputDevice);
  AudioObjectID device = kAudioObjectUnknown;
  std::uint32_t size = sizeof device;
  return platform::AudioObjectGetPropertyData(kAudioObjectSystemObject,
                                              &address, 0, nullptr, &size,
                                              &device) == noErr &&
         size == sizeof device && device != kAudioObjectUnknown;
}

// Reads a value every 20 ms, up to `polls` times, until it is the expected
// one, and returns the last value read: the audio system applies a change
// asynchronously.
template <typename Read, typename Value>
auto settled(Read read, const Value& expected, int polls = 50) {
  auto value = read();
  for (int attempt = 0; attempt < polls && value != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    value = read();
  }
  return value;
}

API_AVAILABLE(macos(14.2))
void walkTheRequestPath() {
  TapProbe probe;
  struct StopWhateverHappens {
    TapProbe& probe;
    ~StopWhateverHappens() { probe.stop(); }
  } stopAtTheEnd{probe};

  try {
    probe.prepare();
  } catch (const CaptureError& error) {
    // The one outcome that passes without the whole path: the machine
    // would not make a tap, so nothing else was made either.
    ASSERT_EQ(error.code(), "system_audio_unavailable");
    ASSERT_EQ(probe.aggregateID, kAudioObjectUnknown)
        << "the tap was made, and a later step failed: " << error.description();
    const std::optional<Ids> taps = systemList(kAudioHardwarePropertyTapList);
    ASSERT_TRUE(taps) << "the system's tap list cannot be read";
    EXPECT_EQ(std::count(taps->begin(), taps->end(), probe.tapID), 0);
    std::cout << "this machine refused to create a process tap ("
              << error.description() << "); nothing was left behind\n";
    return;
  }
  ASSERT_NE(probe.tapID, kAudioObjectUnknown);
  ASSERT_NE(probe.aggregateID, kAudioObjectUnknown);
  ASSERT_NE(probe.procID, nullptr);
  EXPECT_FALSE(probe.running);

  auto devicesNamed = [] {
    return objectsWhere(kAudioHardwarePropertyDevices, kAudioObjectPropertyName,
                        kDeviceName);
  };
  EXPECT_EQ(settled(devicesNamed, std::optional<Ids>(Ids{probe.aggregateID})),
            std::optional<Ids>(Ids{probe.aggregateID}))
      << "expected the probe's device, and only it, under its name";

  const std::optional<std::string> uid =
      textProperty(probe.tapID, kAudioTapPropertyUID);
  ASSERT_TRUE(uid) << "the probe's tap has no UID";
  const std::optional<std::vector<std::string>> onlyTheTap =
      std::vector<std::string>{*uid};
  EXPECT_EQ(settled([&] { return tapList(probe.aggregateID); }, onlyTheTap),
            onlyTheTap);
  auto tapsWithTheUID = [&] {
    return objectsWhere(kAudioHardwarePropertyTapList, kAudioTapPropertyUID,
                        *uid);
  };
  const std::optional<Ids> onlyTheProbesTap = Ids{probe.tapID};
  EXPECT_EQ(settled(tapsWithTheUID, onlyTheProbesTap), onlyTheProbesTap);
  // A tap list set after the device was made must still give it input:
  // the device records through its input streams. No documented figure says
  // how soon they come, so they get 3 s, three times the other waits here.
  const bool output = hasDefaultOutputDevice();
  if (output) {
    auto hasInput = [&] {
      const std::optional<std::size_t> streams =
          inputStreams(probe.aggregateID);
      return streams && *streams > 0;
    };
    EXPECT_TRUE(settled(hasInput, true, 150))
        << "expected the probe's device to have an input stream within 3 s "
           "of prepare(); it has "
        << inputStreams(probe.aggregateID).value_or(0);
  }

  probe.stop();
  const std::optional<Ids> none = Ids{};
  EXPECT_EQ(settled(devicesNamed, none), none)
      << "expected the probe's device to be gone after stop()";
  EXPECT_EQ(settled(tapsWithTheUID, none), none)
      << "expected the probe's tap to be gone after stop()";
  if (!output) {
    SKIP_REFUSED(
        "this machine has no default output device, so the probe's device "
        "has nothing to record: its input stream was not checked");
  }
}

TEST(RequestPath, PrepareMakesAndStopUndoesEverythingShortOfTheStart) {
  if (__builtin_available(macOS 14.2, *)) {
    walkTheRequestPath();
  } else {
    SKIP_NOT_APPLICABLE("process taps come with macOS 14.2");
  }
}

}  // namespace
