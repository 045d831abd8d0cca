#include "platform/linux/pulse/pulse_capture.h"

#include <cstring>
#include <vector>

#include "platform/sanitizer_annotations.h"

namespace platform::pulse {
namespace {

// One captured buffer on its way to the input procedure.
struct Delivery {
  AudioDeviceIOBlock block;
  std::vector<std::byte> bytes;
};

void deliver(void* context) {
  sanitizer::takeOver(context);
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(context));
  AudioBufferList input{1,
                        {{1, static_cast<std::uint32_t>(delivery->bytes.size()),
                          delivery->bytes.data()}}};
  const AudioTimeStamp now{0, 0};
  delivery->block(&now, &input, &now, nullptr, &now);
}

bool settled(pa_stream_state_t state) {
  return state == PA_STREAM_READY || state == PA_STREAM_FAILED ||
         state == PA_STREAM_TERMINATED;
}

}  // namespace

CaptureSession::CaptureSession(const Library& pa, dispatch_queue_t queue,
                               AudioDeviceIOBlock block)
    : connection_(pa), queue_(queue), block_(block) {}

OSStatus CaptureSession::start(const Library& pa, dispatch_queue_t queue,
                               AudioDeviceIOBlock block,
                               std::unique_ptr<CaptureSession>* out) {
  std::unique_ptr<CaptureSession> session(new CaptureSession(pa, queue, block));
  Connection& connection = session->connection_;
  if (!connection.connect()) return kAudioHardwareNotRunningError;

  // The tap is mono, as the process taps that it stands for.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  session->stream_ = pa.pa_stream_new(connection.context(),
                                      "Velk-Audio-Permission", &spec, nullptr);
  if (session->stream_ == nullptr) return kAudioHardwareBadDeviceError;
  pa.pa_stream_set_read_callback(session->stream_, onRead, session.get());
  // Buffers of about 20 ms, so that the input procedure sees audio soon.
  const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), 0, 0, 0,
                                  48000 * 4 / 50};
  if (pa.pa_stream_connect_record(session->stream_, "@DEFAULT_MONITOR@",
                                  &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    return kAudioHardwareBadDeviceError;
  }
  pa_stream* stream = session->stream_;
  const bool answered = connection.runUntil(
      [&] { return settled(pa.pa_stream_get_state(stream)); });
  if (!answered) return kAudioHardwareNotRunningError;
  if (pa.pa_stream_get_state(stream) != PA_STREAM_READY) {
    return kAudioHardwareBadDeviceError;
  }
  session->serving_ = dispatch_queue_create("velk-audio.capture", nullptr);
  // On the queue, so that no turn starts before the sources are set.
  dispatch_sync_f(session->serving_, session.get(), [](void* data) {
    auto& started = *static_cast<CaptureSession*>(data);
    started.connection_.serveOn(started.serving_);
    sanitizer::handOver(&started.connection_);
  });
  *out = std::move(session);
  return kAudioHardwareNoError;
}

CaptureSession::~CaptureSession() {
  if (serving_ == nullptr) {
    stop(this);
    return;
  }
  // Among the turns, so that none runs after it.
  dispatch_sync_f(serving_, this, stop);
  dispatch_release(serving_);
}

void CaptureSession::stop(void* data) {
  auto& session = *static_cast<CaptureSession*>(data);
  sanitizer::takeOver(&session.connection_);
  const Library& pa = session.connection_.pa();
  if (session.stream_ != nullptr) {
    pa.pa_stream_set_read_callback(session.stream_, nullptr, nullptr);
    pa.pa_stream_disconnect(session.stream_);
    pa.pa_stream_unref(session.stream_);
    session.stream_ = nullptr;
  }
  // Disconnecting the context removes whatever of the stream is left.
  session.connection_.reset();
  sanitizer::handOver(&session.connection_);
}

void CaptureSession::onRead(pa_stream* stream, std::size_t, void* context) {
  auto* session = static_cast<CaptureSession*>(context);
  const Library& pa = session->connection_.pa();
  const void* data = nullptr;
  std::size_t size = 0;
  while (pa.pa_stream_peek(stream, &data, &size) == 0 && size > 0) {
    // No data with a size is a hole in the stream: nothing to hand out.
    if (data != nullptr) {
      auto* delivery = new Delivery{session->block_, {}};
      delivery->bytes.resize(size);
      std::memcpy(delivery->bytes.data(), data, size);
      sanitizer::handOver(delivery);
      dispatch_async_f(session->queue_, delivery, deliver);
    }
    pa.pa_stream_drop(stream);
  }
}

}  // namespace platform::pulse
