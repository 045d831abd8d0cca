// The audio system on Linux: the desktop sound server (PulseAudio, or
// PipeWire through pipewire-pulse), reached through libpulse, which is
// loaded on the first call. A server is never started for the program; one
// that does not connect within pulse::kAnswerBound, refuses or drops the
// connection, or stops answering for pulse::kStallBound, counts as absent. The
// calls come from one thread at a time (the main thread or the main queue),
// as the program makes them.
//
// Process objects ('prs#' of the system object): one per process among the
// server's clients that own a stream, keyed by the process that
// procfs::hostProcess finds for the client when it comes or changes, and
// one for each such client whose process it cannot establish. The size
// query brings the server mirror up to date; the list query and every
// per-object query answer from that reading, which is mapped to process
// objects again only when the mirror changed.
//   'piri' 1 while the process has a record stream that is not corked and
//          does not capture a sink's monitor, else 0
//   'ppid' the process id; this process's own client is known by its index
//          on the server and has getpid(). kAudioHardwareUnspecifiedError
//          ('what') where the process is not established
//   'pbid' application.id when not empty, else application.process.binary,
//          of the process's first client that records, else of its first
//          client; a null reference when neither is set
// An object's id is its process id plus one, or for a client whose process
// is not established, pulse::kFirstUnknownProcessObject plus its index.
// Beside them, server or none, one object for each process that holds a
// capture device that captures (devices::CaptureDevices; 'piri' 1, 'pbid'
// its binary's name), or that a process the server lists holds, which then
// takes input; those whose process is not known are
// devices::kFirstUnknownDeviceObject onwards, one per label.
//
// Taps, aggregate devices and input procedures live in the layer. A tap
// stands for the default sink's monitor; starting a device whose tap list
// names a tap opens a record stream on that monitor, and its buffers go to
// the input procedure on the procedure's queue.
//
// Statuses:
//   kAudioHardwareUnsupportedOperationError ('unop') libpulse is not
//       installed: every call that needs the server
//   kAudioHardwareNotRunningError ('stop') no server answered: the size
//       query of 'prs#', tap creation, device start
//   kAudioHardwareBadObjectError ('!obj') an id that names nothing
//   kAudioHardwareUnknownPropertyError ('who?') a property the object lacks
//   kAudioHardwareBadPropertySizeError ('!siz') too little room offered, or
//       a tap list written with a size other than one reference
//   kAudioHardwareIllegalOperationError ('nope') a device description
//       without a "uid" text, a tap list that is not an array of texts, or
//       a device started while its tap list names no tap
//   kAudioHardwareBadDeviceError ('!dev') no such device, or the server
//       refused the record stream (no monitor to capture)
#pragma once

#include "platform/audio_system.h"

namespace platform::pulse {

// Taps and devices get ids from here up, apart from every process object.
inline constexpr AudioObjectID kFirstLayerObject = 0x40000000;

}  // namespace platform::pulse
