/* A recording process for the enumeration benchmark: opens STREAMS record
 * streams on the default source over one connection, says "ready" once all
 * of them run, and runs until it is killed.
 *   velk-bench-recorder STREAMS */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>

static pa_mainloop* loop;
static int streams, running;

static void onRead(pa_stream* stream, size_t length, void* data) {
  const void* bytes;
  (void)length, (void)data;
  while (pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
    pa_stream_drop(stream);
  }
}

static void onStream(pa_stream* stream, void* data) {
  (void)data;
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) {
    fprintf(stderr, "velk-bench-recorder: %s\n",
            pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    pa_mainloop_quit(loop, 2);
  }
  if (pa_stream_get_state(stream) == PA_STREAM_READY && ++running == streams) {
    printf("ready\n");
    fflush(stdout);
  }
}

static void onContext(pa_context* context, void* data) {
  static const pa_sample_spec spec = {PA_SAMPLE_S16LE, 8000, 1};
  (void)data;
  if (pa_context_get_state(context) == PA_CONTEXT_FAILED) {
    fprintf(stderr, "velk-bench-recorder: %s\n",
            pa_strerror(pa_context_errno(context)));
    pa_mainloop_quit(loop, 2);
  } else if (pa_context_get_state(context) == PA_CONTEXT_READY) {
    for (int i = 0; i < streams; ++i) {
      pa_stream* stream = pa_stream_new(context, "bench", &spec, NULL);
      pa_stream_set_state_callback(stream, onStream, NULL);
      pa_stream_set_read_callback(stream, onRead, NULL);
      pa_stream_connect_record(stream, NULL, NULL, 0);
    }
  }
}

int main(int argc, char* argv[]) {
  streams = argc > 1 ? atoi(argv[1]) : 1;
  loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_context* context = pa_context_new(api, "velk-bench-recorder");
  pa_context_set_state_callback(context, onContext, NULL);
  pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL);
  int result = 0;
  pa_mainloop_run(loop, &result);
  return result;
}
