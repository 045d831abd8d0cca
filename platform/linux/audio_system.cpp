// The audio system on Linux, for now an empty one: it lists no process
// objects and supports no process taps, so every tap start fails with
// kAudioHardwareUnsupportedOperationError.
#include "platform/audio_system.h"

namespace platform {

OSStatus AudioObjectGetPropertyDataSize(
    AudioObjectID objectID, const AudioObjectPropertyAddress* address,
    std::uint32_t, const void*, std::uint32_t* outDataSize) {
  if (objectID != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioHardwarePropertyProcessObjectList) {
    return kAudioHardwareUnknownPropertyError;
  }
  *outDataSize = 0;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t, const void*,
                                    std::uint32_t* ioDataSize, void*) {
  if (objectID != kAudioObjectSystemObject) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioHardwarePropertyProcessObjectList) {
    return kAudioHardwareUnknownPropertyError;
  }
  *ioDataSize = 0;
  return kAudioHardwareNoError;
}

OSStatus AudioObjectSetPropertyData(AudioObjectID,
                                    const AudioObjectPropertyAddress*,
                                    std::uint32_t, const void*, std::uint32_t,
                                    const void*) {
  return kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateProcessTap(TapDescriptionRef, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID) {
  return kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(DictionaryRef, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID) {
  return kAudioHardwareBadObjectError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID*, AudioObjectID,
                                            dispatch_queue_t,
                                            AudioDeviceIOBlock) {
  return kAudioHardwareBadDeviceError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID, AudioDeviceIOProcID) {
  return kAudioHardwareBadDeviceError;
}

OSStatus AudioDeviceStart(AudioObjectID, AudioDeviceIOProcID) {
  return kAudioHardwareBadDeviceError;
}

OSStatus AudioDeviceStop(AudioObjectID, AudioDeviceIOProcID) {
  return kAudioHardwareBadDeviceError;
}

}  // namespace platform
