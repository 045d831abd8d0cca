#include "platform/audio_system.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/files_and_threads.h"
#include "platform/linux/devices/capture_devices.h"
#include "platform/linux/pipewire/pipewire_library.h"
#include "platform/linux/pipewire/pipewire_mirror.h"
#include "platform/linux/pipewire/pipewire_processes.h"
#include "platform/linux/pulse/pulse_capture.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/pulse_mirror.h"
#include "platform/linux/pulse/pulse_processes.h"
#include "platform/linux/sound_server.h"
#include "platform/sanitizer_annotations.h"

namespace platform {
namespace {

struct Tap {
  std::string uid;
};

struct Device {
  std::string uid;
  std::vector<std::string> tapList;
};

struct IOProc {
  AudioObjectID device;
  dispatch_queue_t queue;  // retained while the procedure exists
  AudioDeviceIOBlock block;
  std::unique_ptr<pulse::CaptureSession> capture;
};

struct Layer {
  const pulse::Library* pa = pulse::library();
  // The connection for readings and for telling whether a server is there,
  // and the copy of the server's state that it keeps.
  std::optional<pulse::Connection> control;
  std::optional<pulse::ServerMirror> mirror;
  // The process objects of the mirror's state at mappedVersion: mapped
  // again only when the state changed.
  std::vector<pulse::ProcessObject> pulseProcesses;
  std::optional<std::uint64_t> mappedVersion;
  // PipeWire's graph, read on the watch's first check: the other commands
  // never load libpipewire.
  std::optional<const pipewire::Library*> pw;
  std::optional<pipewire::GraphMirror> graph;
  // The pulse route's indexes of the graph's own clients, kept while either
  // route shows them: pipewire-pulse may tell of one's going a check after
  // the daemon did.
  std::set<std::uint32_t> nativeClients;
  // What the routes list together, one entry per process.
  std::vector<pulse::ProcessObject> processes;
  std::optional<devices::CaptureDevices> captureDevices;
  AudioObjectID nextObject = pulse::kFirstLayerObject;
  std::uintptr_t nextProc = 1;
  std::map<AudioObjectID, Tap> taps;
  std::map<AudioObjectID, Device> devices;
  std::map<AudioDeviceIOProcID, IOProc> procs;

  pipewire::GraphMirror* graphMirror() {
    if (!pw) {
      pw = pipewire::library();
      if (*pw != nullptr) graph.emplace(**pw, dispatch_get_main_queue());
    }
    return graph ? &*graph : nullptr;
  }

  pulse::Connection& connection() {
    if (!control) {
      control.emplace(*pa);
      mirror.emplace(*control);
      // The watch's checks come from the main queue. Once it is served, the
      // connection is served there between checks too; where nobody serves
      // it, this never runs and every change waits for the next check.
      sanitizer::handOver(&*control);
      dispatch_async_f(dispatch_get_main_queue(), &*control, serveBetween);
    }
    return *control;
  }

  static void serveBetween(void* connection) {
    sanitizer::takeOver(connection);
    static_cast<pulse::Connection*>(connection)
        ->serveOn(dispatch_get_main_queue());
    sanitizer::handOver(connection);
  }
};

// What uses the control connection or its mirror takes its turn with the
// work that serves them between checks: the queue runs one at a time, but
// ThreadSanitizer cannot see it through the uninstrumented libdispatch.
class Turn {
 public:
  explicit Turn(Layer& state) : connection_(&state.connection()) {
    sanitizer::takeOver(connection_);
  }
  ~Turn() { sanitizer::handOver(connection_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  pulse::Connection* connection_;
};

// Made on the first call, which loads libpulse, and never destroyed: the
// process may exit while a tick is inside the layer.
Layer& layer() {
  static Layer* const instance = new Layer();
  return *instance;
}

template <typename Value>
OSStatus answer(std::uint32_t* ioDataSize, void* outData, Value value) {
  if (*ioDataSize < sizeof(Value)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &value, sizeof(Value));
  *ioDataSize = sizeof(Value);
  return kAudioHardwareNoError;
}

// The processes that capture from a device that they opened themselves,
// one object per process: a process that the server lists too takes input.
void addDeviceCaptures(Layer& state) {
  if (!state.captureDevices) {
    state.captureDevices.emplace(devices::thisMachine(),
                                 dispatch_get_main_queue());
  }
  sanitizer::takeOver(&*state.captureDevices);
  const std::vector<devices::DeviceCapture> captures =
      state.captureDevices->checking();
  sanitizer::handOver(&*state.captureDevices);
  AudioObjectID nextUnknown = devices::kFirstUnknownDeviceObject;
  for (const devices::DeviceCapture& capture : captures) {
    auto known = std::ranges::find_if(
        state.processes, [&](const pulse::ProcessObject& object) {
          return capture.pid != 0 && object.pid == capture.pid;
        });
    if (known != state.processes.end()) {
      known->runningInput = true;
      continue;
    }
    state.processes.push_back(
        {capture.pid != 0 ? pulse::processObjectID(capture.pid) : nextUnknown++,
         capture.pid, true, capture.label});
  }
}

// The pulse route's reading: false when no pulse server is there.
bool readPulseRoute(Layer& state) {
  const Turn turn(state);
  if (!state.mirror->refresh()) {
    state.pulseProcesses.clear();
    state.mappedVersion.reset();
    return false;
  }
  if (state.mappedVersion != state.mirror->version()) {
    state.pulseProcesses = pulse::processObjects(state.mirror->state());
    state.mappedVersion = state.mirror->version();
  }
  state.mirror->checked();
  return true;
}

// The PipeWire route's reading: nothing when no daemon is there. Its
// events are served between checks on the main queue, as the pulse
// connection is.
std::optional<pipewire::Capture> readGraphRoute(pipewire::GraphMirror& graph) {
  sanitizer::takeOver(&graph);
  std::optional<pipewire::Capture> capture;
  if (graph.refresh()) {
    capture = pipewire::capture(graph.state());
    graph.checked();
  }
  sanitizer::handOver(&graph);
  return capture;
}

// Where the routes meet: one entry per process, whichever routes see it.
// A pid names one process; entries of no known process are one per label,
// as on each route. A process keeps the label of the first route that saw
// it capture.
void join(std::vector<pulse::ProcessObject>& entries,
          const pulse::ProcessObject& other) {
  for (pulse::ProcessObject& entry : entries) {
    const bool same = other.pid != pulse::kUnknownPid
                          ? entry.pid == other.pid
                          : entry.pid == pulse::kUnknownPid &&
                                entry.bundleId == other.bundleId;
    if (!same) continue;
    if (other.runningInput && !entry.runningInput) {
      entry.bundleId = other.bundleId;
    }
    entry.runningInput = entry.runningInput || other.runningInput;
    return;
  }
  entries.push_back(other);
}

// The routes meet here, one entry per process. Without a sound server a
// capture device that a process opened itself is still listed.
OSStatus readProcessList(Layer& state) {
  // The graph first: pipewire-pulse shows the route's own connection as a
  // client, which the pulse route then looks up at this check, not the next.
  pipewire::GraphMirror* graph = state.graphMirror();
  const std::optional<pipewire::Capture> capture =
      graph != nullptr ? readGraphRoute(*graph) : std::nullopt;
  const bool pulseThere = state.pa != nullptr && readPulseRoute(state);
  state.processes = state.pulseProcesses;
  if (!capture) state.nativeClients.clear();
  if (capture) {
    // pipewire-pulse shows the graph's own clients too, and may show one
    // still there, its process gone and so under pid 0, once the graph has
    // it gone under its last pid: the graph alone lists those.
    std::set<std::uint32_t> shown = capture->nativeClients;
    for (const pulse::ProcessObject& entry : state.pulseProcesses) {
      for (std::uint32_t client : entry.clients) {
        if (state.nativeClients.contains(client)) shown.insert(client);
      }
    }
    state.nativeClients = std::move(shown);
    std::erase_if(state.processes, [&](const pulse::ProcessObject& entry) {
      return !entry.clients.empty() &&
             std::ranges::all_of(entry.clients, [&](std::uint32_t client) {
               return state.nativeClients.contains(client);
             });
    });
    // The graph decides what the streams of pipewire-pulse's clients take;
    // the pulse route knows who those clients are. One that went shows
    // once more with what it had: where that was no pid, nothing tells it
    // from its process's other clients, and it counts for nothing against
    // them.
    for (pulse::ProcessObject& entry : state.processes) {
      for (std::uint32_t client : entry.clients) {
        entry.runningInput = entry.runningInput ||
                             capture->pulseClients.contains(client) ||
                             (entry.pid != pulse::kUnknownPid &&
                              capture->pulseClientsThatWent.contains(client));
      }
    }
    for (const pulse::ProcessObject& entry : capture->processes) {
      join(state.processes, entry);
    }
  }
  addDeviceCaptures(state);
  if (!pulseThere && !capture && state.processes.empty()) {
    return state.pa == nullptr && graph == nullptr
               ? kAudioHardwareUnsupportedOperationError
               : kAudioHardwareNotRunningError;
  }
  return kAudioHardwareNoError;
}

const pulse::ProcessObject* processObject(const Layer& state,
                                          AudioObjectID id) {
  for (const pulse::ProcessObject& object : state.processes) {
    if (object.id == id) return &object;
  }
  return nullptr;
}

OSStatus readProcessProperty(const pulse::ProcessObject& object,
                             std::uint32_t selector, std::uint32_t* ioDataSize,
                             void* outData) {
  switch (selector) {
    case kAudioProcessPropertyIsRunningInput:
      return answer(ioDataSize, outData,
                    static_cast<std::uint32_t>(object.runningInput ? 1 : 0));
    case kAudioProcessPropertyPID:
      return answer(ioDataSize, outData, object.pid);
    case kAudioProcessPropertyBundleID: {
      if (*ioDataSize < sizeof(ObjectRef)) {
        return kAudioHardwareBadPropertySizeError;
      }
      return answer(ioDataSize, outData, createText(object.bundleId));
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus readTapList(const Device& device, std::uint32_t* ioDataSize,
                     void* outData) {
  if (*ioDataSize < sizeof(ObjectRef))
    return kAudioHardwareBadPropertySizeError;
  std::vector<OwnedRef> texts;
  std::vector<ObjectRef> items;
  for (const std::string& uid : device.tapList) {
    texts.emplace_back(createText(uid));
    items.push_back(texts.back().get());
  }
  return answer(ioDataSize, outData, createArray(items));
}

void stopCapture(IOProc& proc) { proc.capture.reset(); }

void destroyProc(Layer& state,
                 std::map<AudioDeviceIOProcID, IOProc>::iterator proc) {
  stopCapture(proc->second);
  dispatch_release(proc->second.queue);
  state.procs.erase(proc);
}

bool namesLiveTap(const Layer& state, const Device& device) {
  for (const std::string& uid : device.tapList) {
    for (const auto& [id, tap] : state.taps) {
      if (tap.uid == uid) return true;
    }
  }
  return false;
}

}  // namespace

OSStatus AudioObjectGetPropertyDataSize(
    AudioObjectID objectID, const AudioObjectPropertyAddress* address,
    std::uint32_t, const void*, std::uint32_t* outDataSize) {
  Layer& state = layer();
  if (objectID != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioHardwarePropertyProcessObjectList) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (OSStatus status = readProcessList(state)) return status;
  *outDataSize = static_cast<std::uint32_t>(state.processes.size() *
                                            sizeof(AudioObjectID));
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*,
                                    std::uint32_t* ioDataSize, void* outData) {
  Layer& state = layer();
  const std::uint32_t selector = address->mSelector;
  if (objectID == kAudioObjectSystemObject) {
    if (selector != kAudioHardwarePropertyProcessObjectList) {
      return kAudioHardwareUnknownPropertyError;
    }
    const std::size_t count =
        std::min<std::size_t>(state.processes.size(), *ioDataSize / 4);
    auto* ids = static_cast<AudioObjectID*>(outData);
    for (std::size_t i = 0; i < count; ++i) ids[i] = state.processes[i].id;
    *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
  }
  if (const pulse::ProcessObject* object = processObject(state, objectID)) {
    return readProcessProperty(*object, selector, ioDataSize, outData);
  }
  if (auto tap = state.taps.find(objectID); tap != state.taps.end()) {
    if (selector != kAudioTapPropertyUID) {
      return kAudioHardwareUnknownPropertyError;
    }
    if (*ioDataSize < sizeof(ObjectRef)) {
      return kAudioHardwareBadPropertySizeError;
    }
    return answer(ioDataSize, outData, createText(tap->second.uid));
  }
  if (auto device = state.devices.find(objectID);
      device != state.devices.end()) {
    if (selector != kAudioAggregateDevicePropertyTapList) {
      return kAudioHardwareUnknownPropertyError;
    }
    return readTapList(device->second, ioDataSize, outData);
  }
  return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*,
                                    std::uint32_t dataSize, const void* data) {
  Layer& state = layer();
  auto device = state.devices.find(objectID);
  if (device == state.devices.end()) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioAggregateDevicePropertyTapList) {
    return kAudioHardwareUnknownPropertyError;
  }
  if (dataSize != sizeof(ArrayRef)) return kAudioHardwareBadPropertySizeError;
  ArrayRef list = *static_cast<const ArrayRef*>(data);
  if (list == nullptr || !isArray(list)) {
    return kAudioHardwareIllegalOperationError;
  }
  std::vector<std::string> uids;
  for (std::size_t i = 0; i < arrayCount(list); ++i) {
    ObjectRef item = arrayItem(list, i);
    if (!isText(item)) return kAudioHardwareIllegalOperationError;
    uids.push_back(copyText(item));
  }
  device->second.tapList = std::move(uids);
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareCreateProcessTap(TapDescriptionRef,
                                       AudioObjectID* outTapID) {
  Layer& state = layer();
  if (state.pa == nullptr) return kAudioHardwareUnsupportedOperationError;
  const Turn turn(state);
  if (!state.connection().connect()) return kAudioHardwareNotRunningError;
  const AudioObjectID id = state.nextObject++;
  state.taps[id] = Tap{createUUIDString()};
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  return layer().taps.erase(tapID) == 1 ? kAudioHardwareNoError
                                        : kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(DictionaryRef description,
                                            AudioObjectID* outDeviceID) {
  Layer& state = layer();
  ObjectRef uid = dictionaryValue(description, kAggregateDeviceUIDKey);
  if (uid == nullptr || !isText(uid)) {
    return kAudioHardwareIllegalOperationError;
  }
  const AudioObjectID id = state.nextObject++;
  state.devices[id] = Device{copyText(uid), {}};
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  Layer& state = layer();
  if (!state.devices.contains(deviceID)) return kAudioHardwareBadDeviceError;
  for (auto proc = state.procs.begin(); proc != state.procs.end();) {
    auto next = std::next(proc);
    if (proc->second.device == deviceID) destroyProc(state, proc);
    proc = next;
  }
  state.devices.erase(deviceID);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID deviceID,
                                            dispatch_queue_t queue,
                                            AudioDeviceIOBlock block) {
  Layer& state = layer();
  if (!state.devices.contains(deviceID)) return kAudioHardwareBadDeviceError;
  auto id = reinterpret_cast<AudioDeviceIOProcID>(state.nextProc++);
  dispatch_retain(queue);
  state.procs[id] = IOProc{deviceID, queue, block, nullptr};
  *outIOProcID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                    AudioDeviceIOProcID procID) {
  Layer& state = layer();
  auto proc = state.procs.find(procID);
  if (proc == state.procs.end() || proc->second.device != deviceID) {
    return kAudioHardwareBadObjectError;
  }
  destroyProc(state, proc);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  Layer& state = layer();
  auto device = state.devices.find(deviceID);
  if (device == state.devices.end()) return kAudioHardwareBadDeviceError;
  auto proc = state.procs.find(procID);
  if (proc == state.procs.end() || proc->second.device != deviceID) {
    return kAudioHardwareBadObjectError;
  }
  if (proc->second.capture) return kAudioHardwareNoError;
  if (!namesLiveTap(state, device->second)) {
    return kAudioHardwareIllegalOperationError;
  }
  if (state.pa == nullptr) return kAudioHardwareUnsupportedOperationError;
  return pulse::CaptureSession::start(
      *state.pa, proc->second.queue, proc->second.block, &proc->second.capture);
}

OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  Layer& state = layer();
  if (!state.devices.contains(deviceID)) return kAudioHardwareBadDeviceError;
  for (auto& [id, proc] : state.procs) {
    if (proc.device == deviceID && (procID == nullptr || id == procID)) {
      stopCapture(proc);
    }
  }
  return kAudioHardwareNoError;
}

}  // namespace platform
