// Process taps and their descriptions. A description is the system's
// CATapDescription; taps exist from macOS 14.2 on, and the tap calls are
// weakly bound (their declarations say 14.2). The program only reaches them
// there, but the layer also loads on macOS 13, where a description comes
// back null and a tap cannot be made.
#include "platform/audio_system.h"

#import <CoreAudio/AudioHardwareTapping.h>
#import <CoreAudio/CATapDescription.h>
#import <CoreAudio/CoreAudio.h>
#import <Foundation/Foundation.h>

#if __has_feature(objc_arc)
#error "This layer counts Objective-C references itself: build it without ARC"
#endif

namespace platform {

static_assert(CATapUnmuted == ::CATapUnmuted);
static_assert(CATapMuted == ::CATapMuted);
static_assert(CATapMutedWhenTapped == ::CATapMutedWhenTapped);

namespace {

API_AVAILABLE(macos(14.2))
CATapDescription* tap(TapDescriptionRef description) {
  return (__bridge CATapDescription*)static_cast<CFTypeRef>(description);
}

// Texts and arrays are CFStrings and CFArrays, the same objects as NSString
// and NSArray.
NSString* string(TextRef text) {
  return (__bridge NSString*)static_cast<CFTypeRef>(text);
}

NSArray* array(ArrayRef items) {
  return (__bridge NSArray*)static_cast<CFTypeRef>(items);
}

}  // namespace

TapDescriptionRef createMonoGlobalTapButExcludeProcesses(ArrayRef processes) {
  if (@available(macOS 14.2, *)) {
    // The header dates the class from macOS 12, so a direct reference would
    // be bound at load time, on macOS 13 too; looked up by name, the binary
    // holds no reference to it at all.
    Class descriptionClass = NSClassFromString(@"CATapDescription");
    if (descriptionClass == nil) return nullptr;
    // The array's numbers are NSNumbers. alloc and init hand the caller the
    // one reference that release() gives up.
    CATapDescription* description = [[descriptionClass alloc]
        initMonoGlobalTapButExcludeProcesses:array(processes)];
    return static_cast<TapDescriptionRef>((__bridge CFTypeRef)description);
  }
  return nullptr;
}

void tapDescriptionSetName(TapDescriptionRef description, TextRef name) {
  if (@available(macOS 14.2, *)) {
    tap(description).name = string(name);
  }
}

void tapDescriptionSetMuteBehavior(TapDescriptionRef description,
                                   std::int32_t behavior) {
  if (@available(macOS 14.2, *)) {
    tap(description).muteBehavior = static_cast<CATapMuteBehavior>(behavior);
  }
}

void tapDescriptionSetPrivate(TapDescriptionRef description, bool isPrivate) {
  if (@available(macOS 14.2, *)) {
    // The property is privateTap; its accessors are isPrivate and
    // setPrivate:, which the dot syntax picks.
    tap(description).privateTap = isPrivate;
  }
}

OSStatus AudioHardwareCreateProcessTap(TapDescriptionRef description,
                                       AudioObjectID* outTapID) {
  if (@available(macOS 14.2, *)) {
    return ::AudioHardwareCreateProcessTap(tap(description), outTapID);
  }
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  if (@available(macOS 14.2, *)) {
    return ::AudioHardwareDestroyProcessTap(tapID);
  }
  return kAudioHardwareUnsupportedOperationError;
}

}  // namespace platform
