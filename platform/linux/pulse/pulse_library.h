// libpulse, the desktop sound server's client library, loaded on first use.
// Linking it would load some thirty libraries into every run, also those of
// check and permissions, which never touch the audio system.
#pragma once

#include <pulse/pulseaudio.h>

namespace platform::pulse {

// Every function of libpulse that the layer calls, in one list.
#define VELK_PULSE_FUNCTIONS(X)             \
  X(pa_context_new)                         \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_unref)                       \
  X(pa_context_get_state)                   \
  X(pa_context_get_index)                   \
  X(pa_context_get_server)                  \
  X(pa_context_get_client_info_list)        \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_sink_input_info_list)    \
  X(pa_context_get_source_info_list)        \
  X(pa_context_get_sink_info_list)          \
  X(pa_context_get_client_info)             \
  X(pa_context_get_source_output_info)      \
  X(pa_context_get_sink_input_info)         \
  X(pa_context_get_source_info_by_index)    \
  X(pa_context_get_sink_info_by_index)      \
  X(pa_context_get_server_info)             \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_operation_unref)                     \
  X(pa_proplist_get)                        \
  X(pa_stream_new)                          \
  X(pa_stream_connect_record)               \
  X(pa_stream_disconnect)                   \
  X(pa_stream_unref)                        \
  X(pa_stream_get_state)                    \
  X(pa_stream_set_read_callback)            \
  X(pa_stream_peek)                         \
  X(pa_stream_drop)

struct Library {
#define VELK_PULSE_POINTER(name) decltype(&::name) name = nullptr;
  VELK_PULSE_FUNCTIONS(VELK_PULSE_POINTER)
#undef VELK_PULSE_POINTER
};

// The loaded library, or null when libpulse is not installed or lacks one
// of the functions. Loaded once, on the first call, and never unloaded.
const Library* library();

}  // namespace platform::pulse
