// Capturing what the system plays: a record stream on the default sink's
// monitor, whose buffers go to an input procedure on its IO queue.
#pragma once

#include <memory>

#include "platform/audio_system.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace platform::pulse {

class CaptureSession {
 public:
  // Connects, opens the stream and waits until the server reports it ready.
  // Returns 0 with *out set, kAudioHardwareNotRunningError when no server
  // answers in time, or kAudioHardwareBadDeviceError when the server
  // refuses the stream. The caller keeps the queue alive while the session
  // lives.
  static OSStatus start(const Library& pa, dispatch_queue_t queue,
                        AudioDeviceIOBlock block,
                        std::unique_ptr<CaptureSession>* out);

  // Ends the capture: no buffer is handed out afterwards, and the stream is
  // gone from the server.
  ~CaptureSession();

  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

 private:
  CaptureSession(const Library& pa, dispatch_queue_t queue,
                 AudioDeviceIOBlock block);
  static void onRead(pa_stream* stream, std::size_t, void* session);
  static void stop(void* session);

  Connection connection_;
  dispatch_queue_t queue_;
  AudioDeviceIOBlock block_;
  pa_stream* stream_ = nullptr;
  // Serves the connection while the stream runs; every call of the
  // connection after start() comes from there.
  dispatch_queue_t serving_ = nullptr;
};

}  // namespace platform::pulse
