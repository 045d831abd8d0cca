// The audio hardware layer on macOS: each call forwards to Core Audio's call
// of the same name. Plain C++, so that the dispatch queue here has the type
// that the program's declaration gives it. Process taps are in
// process_tap.mm, since their description is an Objective-C object.
#include "platform/audio_system.h"

#include <CoreAudio/CoreAudio.h>

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace platform {

// The program's names for the system's values are the system's values. The
// process and tap properties are marked as new in macOS 14.2; comparing their
// values at compile time uses nothing of the running system.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunguarded-availability-new"
static_assert(std::is_same_v<OSStatus, ::OSStatus>);
static_assert(std::is_same_v<AudioObjectID, ::AudioObjectID>);
static_assert(std::is_same_v<AudioDeviceIOProcID, ::AudioDeviceIOProcID>);
static_assert(kAudioObjectUnknown == ::kAudioObjectUnknown);
static_assert(kAudioObjectSystemObject == ::kAudioObjectSystemObject);
static_assert(kAudioObjectPropertyScopeGlobal ==
              ::kAudioObjectPropertyScopeGlobal);
static_assert(kAudioObjectPropertyElementMain ==
              ::kAudioObjectPropertyElementMain);
static_assert(kAudioHardwarePropertyProcessObjectList ==
              ::kAudioHardwarePropertyProcessObjectList);
static_assert(kAudioProcessPropertyIsRunningInput ==
              ::kAudioProcessPropertyIsRunningInput);
static_assert(kAudioProcessPropertyPID == ::kAudioProcessPropertyPID);
static_assert(kAudioProcessPropertyBundleID == ::kAudioProcessPropertyBundleID);
static_assert(kAudioTapPropertyUID == ::kAudioTapPropertyUID);
static_assert(kAudioAggregateDevicePropertyTapList ==
              ::kAudioAggregateDevicePropertyTapList);
static_assert(kAudioHardwareNoError == ::kAudioHardwareNoError);
static_assert(kAudioHardwareNotRunningError == ::kAudioHardwareNotRunningError);
static_assert(kAudioHardwareUnspecifiedError ==
              ::kAudioHardwareUnspecifiedError);
static_assert(kAudioHardwareUnknownPropertyError ==
              ::kAudioHardwareUnknownPropertyError);
static_assert(kAudioHardwareBadPropertySizeError ==
              ::kAudioHardwareBadPropertySizeError);
static_assert(kAudioHardwareIllegalOperationError ==
              ::kAudioHardwareIllegalOperationError);
static_assert(kAudioHardwareBadObjectError == ::kAudioHardwareBadObjectError);
static_assert(kAudioHardwareBadDeviceError == ::kAudioHardwareBadDeviceError);
static_assert(kAudioHardwareUnsupportedOperationError ==
              ::kAudioHardwareUnsupportedOperationError);
// The system's description keys are macros of text literals.
static_assert(kAggregateDeviceNameKey ==
              std::string_view(kAudioAggregateDeviceNameKey));
static_assert(kAggregateDeviceUIDKey ==
              std::string_view(kAudioAggregateDeviceUIDKey));
static_assert(kAggregateDeviceIsPrivateKey ==
              std::string_view(kAudioAggregateDeviceIsPrivateKey));

// The input procedure reads the system's buffer lists through the program's
// declaration of them.
static_assert(sizeof(AudioBuffer) == sizeof(::AudioBuffer));
static_assert(offsetof(AudioBuffer, mNumberChannels) ==
              offsetof(::AudioBuffer, mNumberChannels));
static_assert(offsetof(AudioBuffer, mDataByteSize) ==
              offsetof(::AudioBuffer, mDataByteSize));
static_assert(offsetof(AudioBuffer, mData) == offsetof(::AudioBuffer, mData));
static_assert(sizeof(AudioBufferList) == sizeof(::AudioBufferList));
static_assert(offsetof(AudioBufferList, mNumberBuffers) ==
              offsetof(::AudioBufferList, mNumberBuffers));
static_assert(offsetof(AudioBufferList, mBuffers) ==
              offsetof(::AudioBufferList, mBuffers));
static_assert(sizeof(AudioObjectPropertyAddress) ==
              sizeof(::AudioObjectPropertyAddress));
static_assert(offsetof(AudioObjectPropertyAddress, mSelector) ==
              offsetof(::AudioObjectPropertyAddress, mSelector));
static_assert(offsetof(AudioObjectPropertyAddress, mScope) ==
              offsetof(::AudioObjectPropertyAddress, mScope));
static_assert(offsetof(AudioObjectPropertyAddress, mElement) ==
              offsetof(::AudioObjectPropertyAddress, mElement));
#pragma clang diagnostic pop

namespace {

::AudioObjectPropertyAddress systemAddress(
    const AudioObjectPropertyAddress* address) {
  return {address->mSelector, address->mScope, address->mElement};
}

CFDictionaryRef systemDictionary(DictionaryRef dictionary) {
  return static_cast<CFDictionaryRef>(static_cast<CFTypeRef>(dictionary));
}

}  // namespace

OSStatus AudioObjectGetPropertyDataSize(
    AudioObjectID objectID, const AudioObjectPropertyAddress* address,
    std::uint32_t qualifierDataSize, const void* qualifierData,
    std::uint32_t* outDataSize) {
  const ::AudioObjectPropertyAddress system = systemAddress(address);
  return ::AudioObjectGetPropertyDataSize(objectID, &system, qualifierDataSize,
                                          qualifierData, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize,
                                    const void* qualifierData,
                                    std::uint32_t* ioDataSize, void* outData) {
  const ::AudioObjectPropertyAddress system = systemAddress(address);
  return ::AudioObjectGetPropertyData(objectID, &system, qualifierDataSize,
                                      qualifierData, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID objectID,
                                    const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierDataSize,
                                    const void* qualifierData,
                                    std::uint32_t dataSize, const void* data) {
  const ::AudioObjectPropertyAddress system = systemAddress(address);
  return ::AudioObjectSetPropertyData(objectID, &system, qualifierDataSize,
                                      qualifierData, dataSize, data);
}

OSStatus AudioHardwareCreateAggregateDevice(DictionaryRef description,
                                            AudioObjectID* outDeviceID) {
  return ::AudioHardwareCreateAggregateDevice(systemDictionary(description),
                                              outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  return ::AudioHardwareDestroyAggregateDevice(deviceID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID deviceID,
                                            dispatch_queue_t queue,
                                            AudioDeviceIOBlock block) {
  // The system copies the block and keeps the copy, with the queue, until
  // the procedure is destroyed. The block holds nothing but the function.
  return ::AudioDeviceCreateIOProcIDWithBlock(
      outIOProcID, deviceID, queue,
      ^(const ::AudioTimeStamp* now, const ::AudioBufferList* inputData,
        const ::AudioTimeStamp* inputTime, ::AudioBufferList* outputData,
        const ::AudioTimeStamp* outputTime) {
        block(now, reinterpret_cast<const AudioBufferList*>(inputData),
              inputTime, reinterpret_cast<AudioBufferList*>(outputData),
              outputTime);
      });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID,
                                    AudioDeviceIOProcID procID) {
  return ::AudioDeviceDestroyIOProcID(deviceID, procID);
}

OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return ::AudioDeviceStart(deviceID, procID);
}

OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  return ::AudioDeviceStop(deviceID, procID);
}

}  // namespace platform
