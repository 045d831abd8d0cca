#include "platform/audio_system.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/fake/state.h"
#include "platform/portable/object_storage.h"
#include "platform/portable/tap_description.h"

namespace platform {
namespace {

using fake::lock;
using fake::record;
using fake::state;

std::string propertyCall(const char* name, AudioObjectID object,
                         const AudioObjectPropertyAddress* address) {
  return std::string(name) + "(" + std::to_string(object) + ", " +
         fake::fourCharText(address->mSelector);
}

// The next scripted status of an operation; 0 once its list is used up.
OSStatus scripted(const std::string& operation) {
  fake::State& s = state();
  if (auto thrown = s.scenario.throws.find(operation);
      thrown != s.scenario.throws.end()) {
    const std::string message = thrown->second;
    s.scenario.throws.erase(thrown);
    throw std::runtime_error(message);
  }
  const std::size_t call = s.statusCalls[operation]++;
  auto found = s.scenario.statuses.find(operation);
  if (found == s.scenario.statuses.end() || call >= found->second.size()) {
    return kAudioHardwareNoError;
  }
  return found->second[call];
}

OSStatus scripted(const char* operation, std::uint32_t selector) {
  return scripted(std::string(operation) + " " + fake::fourCharText(selector));
}

const fake::Enumeration* currentEnumeration() {
  const auto& enumerations = state().scenario.enumerations;
  if (enumerations.empty() || state().enumeration < 0) return nullptr;
  return &enumerations[std::min<std::size_t>(state().enumeration,
                                             enumerations.size() - 1)];
}

const fake::ProcessObject* processObject(AudioObjectID id) {
  const fake::Enumeration* enumeration = currentEnumeration();
  if (enumeration == nullptr) return nullptr;
  for (const fake::ProcessObject& process : enumeration->processes) {
    if (process.id == id) return &process;
  }
  return nullptr;
}

template <typename Value>
OSStatus answer(std::uint32_t* ioDataSize, void* outData, Value value) {
  if (*ioDataSize < sizeof(Value)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &value, sizeof(Value));
  *ioDataSize = sizeof(Value);
  return kAudioHardwareNoError;
}

OSStatus readProcessProperty(AudioObjectID object, std::uint32_t selector,
                             std::uint32_t* ioDataSize, void* outData) {
  const fake::ProcessObject* process = processObject(object);
  if (process == nullptr) return kAudioHardwareBadObjectError;
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      if (process->isRunningInputStatus != 0) {
        return process->isRunningInputStatus;
      }
      return answer(ioDataSize, outData, process->isRunningInput);
    case kAudioProcessPropertyPID:
      if (process->pidStatus != 0) return process->pidStatus;
      return answer(ioDataSize, outData, process->pid);
    default:
      if (process->bundleIdStatus != 0) return process->bundleIdStatus;
      return answer(ioDataSize, outData,
                    process->bundleId ? createText(*process->bundleId)
                                      : ObjectRef(nullptr));
  }
}

ObjectRef makeTapListValue() {
  const fake::Scenario& scenario = state().scenario;
  std::vector<OwnedRef> held;
  switch (scenario.tapList) {
    case fake::TapList::null:
      return nullptr;
    case fake::TapList::notArray:
      return createNumber(7);
    case fake::TapList::texts:
      for (const std::string& uid : scenario.tapListTexts) {
        held.emplace_back(createText(uid));
      }
      break;
    case fake::TapList::withNonText:
      held.emplace_back(createText("TAP-OTHER"));
      held.emplace_back(createNumber(1));
      break;
  }
  std::vector<ObjectRef> items;
  for (const OwnedRef& item : held) items.push_back(item.get());
  return createArray(items);
}

}  // namespace

OSStatus AudioObjectGetPropertyDataSize(
    AudioObjectID objectID, const AudioObjectPropertyAddress* address,
    std::uint32_t, const void*, std::uint32_t* outDataSize) {
  auto held = lock();
  record(propertyCall("AudioObjectGetPropertyDataSize", objectID, address) +
         ")");
  if (objectID != kAudioObjectSystemObject ||
      address->mSelector != kAudioHardwarePropertyProcessObjectList) {
    return kAudioHardwareUnknownPropertyError;
  }
  // Each size query of the process list begins the next enumeration.
  ++state().enumeration;
  const fake::Enumeration* enumeration = currentEnumeration();
  if (enumeration == nullptr) {
    *outDataSize = 0;
    return kAudioHardwareNoError;
  }
  if (enumeration->sizeStatus != 0) return enumeration->sizeStatus;
  *outDataSize = enumeration->size.value_or(
      static_cast<std::uint32_t>(enumeration->processes.size() * 4));
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*,
                                    std::uint32_t* ioDataSize, void* outData) {
  auto held = lock();
  record(propertyCall("AudioObjectGetPropertyData", objectID, address) + ", " +
         std::to_string(*ioDataSize) + ")");
  const std::uint32_t selector = address->mSelector;
  switch (selector) {
    case kAudioHardwarePropertyProcessObjectList: {
      if (objectID != kAudioObjectSystemObject) {
        return kAudioHardwareBadObjectError;
      }
      const fake::Enumeration* enumeration = currentEnumeration();
      if (enumeration == nullptr) {
        *ioDataSize = 0;
        return kAudioHardwareNoError;
      }
      if (enumeration->listStatus != 0) return enumeration->listStatus;
      std::size_t count = std::min<std::size_t>(
          {enumeration->filled.value_or(enumeration->processes.size()),
           enumeration->processes.size(), *ioDataSize / 4});
      auto* ids = static_cast<AudioObjectID*>(outData);
      for (std::size_t i = 0; i < count; ++i) {
        ids[i] = enumeration->processes[i].id;
      }
      *ioDataSize = static_cast<std::uint32_t>(count * 4);
      return kAudioHardwareNoError;
    }
    case kAudioProcessPropertyIsRunningInput:
    case kAudioProcessPropertyPID:
    case kAudioProcessPropertyBundleID:
      return readProcessProperty(objectID, selector, ioDataSize, outData);
    case kAudioTapPropertyUID: {
      if (OSStatus status = scripted("AudioObjectGetPropertyData", selector)) {
        return status;
      }
      if (!state().taps.contains(objectID)) return kAudioHardwareBadObjectError;
      if (state().scenario.tapUIDNull) {
        return answer(ioDataSize, outData, ObjectRef(nullptr));
      }
      return answer(ioDataSize, outData,
                    createText("TAP-" + std::to_string(objectID)));
    }
    case kAudioAggregateDevicePropertyTapList: {
      if (OSStatus status = scripted("AudioObjectGetPropertyData", selector)) {
        if (state().scenario.tapListWrittenOnFailure) {
          answer(ioDataSize, outData, makeTapListValue());
        }
        return status;
      }
      if (!state().devices.contains(objectID)) {
        return kAudioHardwareBadObjectError;
      }
      return answer(ioDataSize, outData, makeTapListValue());
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus AudioObjectSetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*,
                                    std::uint32_t dataSize, const void* data) {
  auto held = lock();
  record(propertyCall("AudioObjectSetPropertyData", objectID, address) + ", " +
         std::to_string(dataSize) + ")");
  if (address->mSelector != kAudioAggregateDevicePropertyTapList) {
    return kAudioHardwareUnknownPropertyError;
  }
  std::vector<std::string> uids;
  if (dataSize == sizeof(ArrayRef)) {
    ArrayRef list = *static_cast<const ArrayRef*>(data);
    for (std::size_t i = 0; i < arrayCount(list); ++i) {
      uids.emplace_back(textView(arrayItem(list, i)));
    }
  }
  state().writtenTapLists.push_back(uids);
  if (OSStatus status =
          scripted("AudioObjectSetPropertyData", address->mSelector)) {
    return status;
  }
  auto device = state().devices.find(objectID);
  if (device == state().devices.end()) return kAudioHardwareBadObjectError;
  if (dataSize != sizeof(ArrayRef)) return kAudioHardwareBadPropertySizeError;
  device->second.tapList = std::move(uids);
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareCreateProcessTap(TapDescriptionRef description,
                                       AudioObjectID* outTapID) {
  auto held = lock();
  record("AudioHardwareCreateProcessTap()");
  const TapDescriptionSettings settings = tapDescriptionSettings(description);
  state().createdTaps.push_back({settings.excludedProcessCount,
                                 std::string(settings.name),
                                 settings.muteBehavior, settings.isPrivate});
  if (OSStatus status = scripted("AudioHardwareCreateProcessTap")) {
    return status;
  }
  *outTapID = state().nextTap++;
  state().taps.insert(*outTapID);
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  auto held = lock();
  record("AudioHardwareDestroyProcessTap(" + std::to_string(tapID) + ")");
  if (OSStatus status = scripted("AudioHardwareDestroyProcessTap")) {
    return status;
  }
  return state().taps.erase(tapID) == 1 ? kAudioHardwareNoError
                                        : kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(DictionaryRef description,
                                            AudioObjectID* outDeviceID) {
  auto held = lock();
  record("AudioHardwareCreateAggregateDevice()");
  std::map<std::string, std::string> entries;
  for (std::size_t i = 0; i < dictionaryCount(description); ++i) {
    auto [key, value] = dictionaryEntry(description, i);
    entries[std::string(textView(key))] =
        kindOf(value) == ObjectKind::text
            ? std::string(textView(value))
            : "#" + std::to_string(numberValue(value));
  }
  state().createdDevices.push_back(entries);
  if (OSStatus status = scripted("AudioHardwareCreateAggregateDevice")) {
    return status;
  }
  *outDeviceID = state().nextDevice++;
  state().devices[*outDeviceID] = fake::Device{};
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  auto held = lock();
  record("AudioHardwareDestroyAggregateDevice(" + std::to_string(deviceID) +
         ")");
  if (OSStatus status = scripted("AudioHardwareDestroyAggregateDevice")) {
    return status;
  }
  return state().devices.erase(deviceID) == 1 ? kAudioHardwareNoError
                                              : kAudioHardwareBadObjectError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID deviceID,
                                            dispatch_queue_t queue,
                                            AudioDeviceIOBlock) {
  auto held = lock();
  const std::string label = dispatch_queue_get_label(queue);
  record("AudioDeviceCreateIOProcIDWithBlock(" + std::to_string(deviceID) +
         ", " + label + ")");
  state().ioQueueLabels.push_back(label);
  if (OSStatus status = scripted("AudioDeviceCreateIOProcIDWithBlock")) {
    return status;
  }
  if (!state().devices.contains(deviceID)) return kAudioHardwareBadDeviceError;
  auto proc = reinterpret_cast<AudioDeviceIOProcID>(state().nextProc++);
  dispatch_retain(queue);
  state().procs[proc] = fake::IOProc{deviceID, queue};
  *outIOProcID = proc;
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                    AudioDeviceIOProcID procID) {
  auto held = lock();
  record("AudioDeviceDestroyIOProcID(" + std::to_string(deviceID) + ", " +
         fake::procName(procID) + ")");
  if (OSStatus status = scripted("AudioDeviceDestroyIOProcID")) return status;
  auto proc = state().procs.find(procID);
  if (proc == state().procs.end()) return kAudioHardwareBadObjectError;
  dispatch_release(proc->second.queue);
  state().procs.erase(proc);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  auto held = lock();
  record("AudioDeviceStart(" + std::to_string(deviceID) + ", " +
         fake::procName(procID) + ")");
  if (OSStatus status = scripted("AudioDeviceStart")) return status;
  return state().procs.contains(procID) ? kAudioHardwareNoError
                                        : kAudioHardwareBadObjectError;
}

OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  auto held = lock();
  record("AudioDeviceStop(" + std::to_string(deviceID) + ", " +
         fake::procName(procID) + ")");
  return scripted("AudioDeviceStop");
}

}  // namespace platform
