// Process taps and their descriptions, apart from the rest of the audio
// hardware layer: the Objective-C++ file that makes them sees no libdispatch
// type through here, since in Objective-C those are objects, and a
// declaration of audio_system.h that takes one would name another function
// there than in the C++ files.
#pragma once

#include <cstdint>

#include "platform/objects.h"

namespace platform {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;

// Process-tap descriptions, made and given up by the caller like any other
// object of objects.h.
using TapDescriptionRef = ObjectRef;
inline constexpr std::int32_t CATapUnmuted = 0;
inline constexpr std::int32_t CATapMuted = 1;
inline constexpr std::int32_t CATapMutedWhenTapped = 2;

// A new description of a mono tap of every process's output except those
// listed (an array of process object ids as numbers, retained). Caller owns.
TapDescriptionRef createMonoGlobalTapButExcludeProcesses(ArrayRef processes);
void tapDescriptionSetName(TapDescriptionRef description, TextRef name);
void tapDescriptionSetMuteBehavior(TapDescriptionRef description,
                                   std::int32_t behavior);
void tapDescriptionSetPrivate(TapDescriptionRef description, bool isPrivate);

// Creates a process tap from a description, which the caller keeps. On
// success *outTapID names the tap until AudioHardwareDestroyProcessTap.
OSStatus AudioHardwareCreateProcessTap(TapDescriptionRef description,
                                       AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);

}  // namespace platform
