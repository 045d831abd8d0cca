// The Linux layer of the audio system, called in this process.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "permissions/tap_probe.h"
#include "platform/audio_system.h"
#include "platform/linux/sound_server.h"
#include "tests/support/sound_server_test.h"
#include "watch/input_processes.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using Clock = std::chrono::steady_clock;

constexpr AudioObjectPropertyAddress kProcessList{
    kAudioHardwarePropertyProcessObjectList, kAudioObjectPropertyScopeGlobal,
    kAudioObjectPropertyElementMain};

std::vector<AudioObjectID> processObjectIDs() {
  std::uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kProcessList, 0,
                                     nullptr, &size) != 0) {
    return {};
  }
  std::vector<AudioObjectID> ids(size / 4);
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &kProcessList, 0,
                             nullptr, &size, ids.data());
  return ids;
}

OwnedRef tapDescription() {
  OwnedRef none(createArray({}));
  return OwnedRef(createMonoGlobalTapButExcludeProcesses(none.get()));
}

TEST(AudioSystemWithoutServer, AnswersAtOnceWithFailures) {
  setenv("PULSE_SERVER", "unix:/nonexistent/velk-audio/native", 1);
  const auto started = Clock::now();
  std::uint32_t size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject,
                                           &kProcessList, 0, nullptr, &size),
            kAudioHardwareNotRunningError);
  EXPECT_THAT(InputProcesses::running(), ::testing::IsEmpty());
  AudioObjectID tap = kAudioObjectUnknown;
  OwnedRef description = tapDescription();
  EXPECT_EQ(AudioHardwareCreateProcessTap(description.get(), &tap),
            kAudioHardwareNotRunningError);
  EXPECT_EQ(tap, kAudioObjectUnknown);
  EXPECT_LT(Clock::now() - started, 1s);
}

// A device is found again by the UID of its description, so a description
// without a text under "uid" makes none; other entries do not matter.
struct DeviceDescriptionCase {
  const char* name;
  const char* uidKey;
  bool uidIsText;
  OSStatus status;
};

class AggregateDeviceDescription
    : public ::testing::TestWithParam<DeviceDescriptionCase> {};

TEST_P(AggregateDeviceDescription, NeedsAUIDText) {
  OwnedRef nameKey(createText(kAggregateDeviceNameKey));
  OwnedRef name(createText("Velk-Permission-Device"));
  OwnedRef uidKey(createText(GetParam().uidKey));
  OwnedRef uid(GetParam().uidIsText ? createText("TEST-DEVICE")
                                    : createNumber(1));
  const ObjectRef keys[] = {nameKey.get(), uidKey.get()};
  const ObjectRef values[] = {name.get(), uid.get()};
  OwnedRef description(createDictionary(keys, values));
  AudioObjectID device = kAudioObjectUnknown;
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(description.get(), &device),
            GetParam().status);
  if (GetParam().status == kAudioHardwareNoError) {
    EXPECT_NE(device, kAudioObjectUnknown);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device),
              kAudioHardwareNoError);
  } else {
    EXPECT_EQ(device, kAudioObjectUnknown);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AggregateDeviceDescription,
    ::testing::Values(
        DeviceDescriptionCase{"UIDText", "uid", true, kAudioHardwareNoError},
        DeviceDescriptionCase{"UIDNotText", "uid", false,
                              kAudioHardwareIllegalOperationError},
        DeviceDescriptionCase{"NoUID", "UID", true,
                              kAudioHardwareIllegalOperationError}),
    [](const auto& info) { return std::string(info.param.name); });

class AudioSystemTest : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    if (server) server->useInThisProcess();
  }
};

TEST_P(AudioSystemTest, ProcessObjectIDsAreStableAndNameObjects) {
  auto recorder = startClient({SoundServer::kSource});
  const std::vector<AudioObjectID> first = processObjectIDs();
  const std::vector<AudioObjectID> second = processObjectIDs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first, second);
  EXPECT_GT(first[0], kAudioObjectSystemObject);
  EXPECT_THAT(InputProcesses::running(),
              ::testing::ElementsAre(InputProcesses::Process(
                  "velk-test-recorder", recorder->pid())));
}

std::atomic<int> buffersSeen;
std::atomic<bool> onOtherQueue;

void countBuffer(const AudioTimeStamp*, const AudioBufferList* input,
                 const AudioTimeStamp*, AudioBufferList*,
                 const AudioTimeStamp*) {
  const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  if (std::string_view(label) != "velk-audio.test") onOtherQueue = true;
  if (input->mNumberBuffers == 1 && input->mBuffers[0].mDataByteSize > 0) {
    ++buffersSeen;
  }
}

TEST_P(AudioSystemTest, StartedDeviceHandsBuffersToItsQueueAndStopRemovesAll) {
  OwnedRef description = tapDescription();
  AudioObjectID tap = 0, device = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description.get(), &tap), 0);
  OwnedRef uidKey(createText("uid")), uid(createText("TEST-DEVICE"));
  const ObjectRef keys[] = {uidKey.get()};
  const ObjectRef values[] = {uid.get()};
  OwnedRef deviceDescription(createDictionary(keys, values));
  ASSERT_EQ(
      AudioHardwareCreateAggregateDevice(deviceDescription.get(), &device), 0);
  EXPECT_GE(tap, pulse::kFirstLayerObject);

  const AudioObjectPropertyAddress uidAddress{kAudioTapPropertyUID,
                                              kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};
  const AudioObjectPropertyAddress listAddress{
      kAudioAggregateDevicePropertyTapList, kAudioObjectPropertyScopeGlobal,
      kAudioObjectPropertyElementMain};
  OwnedRef tapUID;
  std::uint32_t size = sizeof(ObjectRef);
  ASSERT_EQ(AudioObjectGetPropertyData(tap, &uidAddress, 0, nullptr, &size,
                                       tapUID.slot()),
            0);
  const ObjectRef uids[] = {tapUID.get()};
  OwnedRef list(createArray(uids));
  ArrayRef listRef = list.get();

  dispatch_queue_t queue = dispatch_queue_create("velk-audio.test", nullptr);
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(
      AudioDeviceCreateIOProcIDWithBlock(&proc, device, queue, countBuffer), 0);
  dispatch_release(queue);
  // A device whose tap list names no tap has nothing to capture.
  EXPECT_EQ(AudioDeviceStart(device, proc),
            kAudioHardwareIllegalOperationError);
  ASSERT_EQ(AudioObjectSetPropertyData(device, &listAddress, 0, nullptr,
                                       sizeof(ArrayRef), &listRef),
            0);
  ASSERT_EQ(AudioDeviceStart(device, proc), 0);
  EXPECT_NE(server->pactl("list short source-outputs"), "");

  // The null sink's monitor renders silence in real time.
  const auto deadline = Clock::now() + 5s;
  while (buffersSeen == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(buffersSeen, 0);
  EXPECT_FALSE(onOtherQueue);

  EXPECT_EQ(AudioDeviceStop(device, proc), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), 0);
  EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
  EXPECT_EQ(server->settledList("source-outputs"), "");
}

TEST_P(AudioSystemTest, TapProbeRunsAndStopLeavesNoStream) {
  TapProbe probe;
  probe.start();
  EXPECT_TRUE(probe.running);
  EXPECT_NE(server->pactl("list short source-outputs"), "");
  probe.stop();
  EXPECT_EQ(server->settledList("source-outputs"), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioSystemTest, everyServer(),
                         serverParamName);

}  // namespace
