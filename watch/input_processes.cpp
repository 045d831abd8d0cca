#include "watch/input_processes.h"

#include "platform/audio_system.h"
#include "platform/files_and_threads.h"

using namespace platform;

namespace InputProcesses {
namespace {

constexpr AudioObjectPropertyAddress globalAddress(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal,
          kAudioObjectPropertyElementMain};
}

template <typename Value>
OSStatus readProperty(AudioObjectID object, std::uint32_t selector,
                      Value& value) {
  const AudioObjectPropertyAddress address = globalAddress(selector);
  std::uint32_t room = sizeof(Value);
  return AudioObjectGetPropertyData(object, &address, 0, nullptr, &room,
                                    &value);
}

std::vector<AudioObjectID> processObjectIDs() {
  const AudioObjectPropertyAddress address =
      globalAddress(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0,
                                     nullptr, &size) != 0) {
    return {};
  }
  const std::size_t count = size / sizeof(AudioObjectID);
  if (count == 0) return {};

  std::vector<AudioObjectID> ids(count, kAudioObjectUnknown);
  std::uint32_t room =
      static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr,
                                 &room, ids.data()) != 0) {
    return {};
  }
  // Entries that the query left unfilled keep the unknown id and are
  // examined like the others; their queries fail and leave them out.
  return ids;
}

}  // namespace

std::vector<Process> running() {
  std::vector<Process> processes;
  const std::vector<AudioObjectID> ids = processObjectIDs();
  if (ids.empty()) return processes;

  const std::int32_t ownPid = platform::getpid();
  for (AudioObjectID id : ids) {
    std::uint32_t isRunningInput = 0;
    if (readProperty(id, kAudioProcessPropertyIsRunningInput, isRunningInput) !=
            0 ||
        isRunningInput != 1) {
      continue;
    }
    std::int32_t pid = -1;
    if (readProperty(id, kAudioProcessPropertyPID, pid) != 0 || pid == ownPid) {
      continue;
    }
    // The bundle identifier is the one value that allocates, so it is read
    // last, only for the processes that are listed.
    OwnedRef bundleIdRef;
    if (readProperty(id, kAudioProcessPropertyBundleID, *bundleIdRef.slot()) !=
            0 ||
        !bundleIdRef) {
      continue;
    }
    std::string bundleId = copyText(bundleIdRef.get());
    bundleIdRef.reset();
    if (bundleId.empty()) continue;
    processes.emplace_back(std::move(bundleId), pid);
  }
  return processes;
}

}  // namespace InputProcesses
