/* A client that floods the sound server with changes: it records from the
 * default source (unless told not to), says "ready" once its stream runs,
 * then sets the client property KEY to a new value RATE times a second (as
 * fast as the server takes them when RATE is 0) for SECONDS (until killed
 * when 0), and says "sent N" when it ends. With --burst=N it sends them N at
 * a time, without waiting for the answers, as a client that writes its
 * updates out in one go does.
 *   velk-bench-flooder RATE SECONDS [KEY] [--silent] [--burst=N]
 * Valid C and C++ alike: the tests build it as C++. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Updates sent and not yet answered, at most: enough to keep the server
 * busy, few enough that the client's memory stays small. */
#define IN_FLIGHT 64

static pa_mainloop* loop;
static pa_context* context;
static const char* key = "velk.flood";
static int record = 1, ready, inFlight, burst;
static long long sent;

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

static void onRead(pa_stream* stream, size_t length, void* data) {
  const void* bytes;
  (void)data;
  while (pa_stream_peek(stream, &bytes, &length) == 0 && length > 0) {
    pa_stream_drop(stream);
  }
}

static void announce(void) {
  ready = 1;
  printf("ready\n");
  fflush(stdout);
}

static void onStream(pa_stream* stream, void* data) {
  (void)data;
  if (pa_stream_get_state(stream) == PA_STREAM_READY) announce();
  if (pa_stream_get_state(stream) == PA_STREAM_FAILED) {
    pa_mainloop_quit(loop, 2);
  }
}

static void onContext(pa_context* c, void* data) {
  static const pa_sample_spec spec = {PA_SAMPLE_S16LE, 8000, 1};
  (void)data;
  if (pa_context_get_state(c) == PA_CONTEXT_FAILED) {
    fprintf(stderr, "velk-bench-flooder: %s\n",
            pa_strerror(pa_context_errno(c)));
    pa_mainloop_quit(loop, 2);
  } else if (pa_context_get_state(c) == PA_CONTEXT_READY) {
    if (!record) {
      announce();
      return;
    }
    pa_stream* stream = pa_stream_new(c, "flood", &spec, NULL);
    pa_stream_set_state_callback(stream, onStream, NULL);
    pa_stream_set_read_callback(stream, onRead, NULL);
    pa_stream_connect_record(stream, NULL, NULL, PA_STREAM_NOFLAGS);
  }
}

static void onUpdated(pa_context* c, int success, void* data) {
  (void)c, (void)data;
  --inFlight;
  if (!success) pa_mainloop_quit(loop, 2);
}

static void update(void) {
  char value[32];
  pa_proplist* properties = pa_proplist_new();
  snprintf(value, sizeof value, "%lld", ++sent);
  pa_proplist_sets(properties, key, value);
  pa_operation_unref(pa_context_proplist_update(
      context, PA_UPDATE_REPLACE, properties, onUpdated, NULL));
  pa_proplist_free(properties);
  ++inFlight;
}

int main(int argc, char* argv[]) {
  const double rate = argc > 1 ? atof(argv[1]) : 200;
  const double seconds = argc > 2 ? atof(argv[2]) : 0;
  double started = 0;
  int result = 0;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--silent") == 0) {
      record = 0;
    } else if (strncmp(argv[i], "--burst=", 8) == 0) {
      burst = atoi(argv[i] + 8);
    } else {
      key = argv[i];
    }
  }
  loop = pa_mainloop_new();
  context = pa_context_new(pa_mainloop_get_api(loop), "velk-bench-flooder");
  pa_context_set_state_callback(context, onContext, NULL);
  pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL);
  for (;;) {
    int timeout = -1;
    if (ready) {
      const double at = now();
      if (started == 0) started = at;
      if (seconds > 0 && at - started >= seconds) break;
      /* The updates due by now, those of a late wake-up too. */
      while (burst > 0 && rate > 0 && (double)sent < (at - started) * rate) {
        for (int i = 0; i < burst; ++i) update();
      }
      while (burst == 0 && inFlight < IN_FLIGHT &&
             (rate <= 0 || (double)sent < (at - started) * rate)) {
        update();
      }
      if (rate > 0 && (burst > 0 || inFlight < IN_FLIGHT)) {
        const double next = started + (double)(sent + 1) / rate - at;
        timeout = next > 0 ? (int)(next * 1e6) : 0;
      }
    }
    if (pa_mainloop_prepare(loop, timeout) < 0 || pa_mainloop_poll(loop) < 0 ||
        pa_mainloop_dispatch(loop) < 0) {
      result = pa_mainloop_get_retval(loop);
      break;
    }
  }
  printf("sent %lld\n", sent);
  fflush(stdout);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return result;
}
