// Clients that come and go without end, each claiming one of a few
// processes: COUNT connections at a time, each made anew RATE times a
// second (one at a time, in turn, so that the server never holds many more
// than COUNT of them, nor has many waiting to be accepted), the one made
// i-th claiming the i-th PID in turn and BINARY. A connection that the
// server refuses is made anew in its turn. Says "ready" once COUNT have
// been connected, and ends at the end of its input.
//
//   velk-test-churn COUNT RATE BINARY PID...
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

pa_mainloop* loop;
std::vector<pa_context*> contexts;
std::vector<std::string> claims;
std::string binary;
std::size_t made = 0;
std::size_t next = 0;  // the context to make anew
std::size_t count = 0;
std::size_t readyOnes = 0;
bool announced = false;
pa_usec_t interval = 0;

void onState(pa_context* context, void*) {
  if (pa_context_get_state(context) != PA_CONTEXT_READY || announced) return;
  if (++readyOnes == count) {
    announced = true;
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

pa_context* connected() {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "velk-test-churn");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID,
                   claims[made++ % claims.size()].c_str());
  pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_BINARY,
                   binary.c_str());
  pa_context* context = pa_context_new_with_proplist(
      pa_mainloop_get_api(loop), "velk-test-churn", properties);
  pa_proplist_free(properties);
  pa_context_set_state_callback(context, onState, nullptr);
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  return context;
}

void onTime(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
            void*) {
  if (contexts.size() < count) {
    contexts.push_back(connected());
  } else {
    pa_context* old = contexts[next];
    pa_context_set_state_callback(old, nullptr, nullptr);
    pa_context_disconnect(old);
    pa_context_unref(old);
    contexts[next] = connected();
    next = (next + 1) % count;
  }
  struct timeval due;
  pa_timeval_add(pa_gettimeofday(&due), interval);
  api->time_restart(event, &due);
}

void onInput(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t,
             void*) {
  char buffer[256];
  if (read(fd, buffer, sizeof buffer) <= 0) pa_mainloop_quit(loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: velk-test-churn COUNT RATE BINARY PID...\n");
    return 64;
  }
  const long wanted = std::atol(argv[1]);
  const double rate = std::atof(argv[2]);
  if (wanted <= 0 || rate <= 0) return 64;
  count = static_cast<std::size_t>(wanted);
  binary = argv[3];
  for (int argument = 4; argument < argc; ++argument) {
    claims.emplace_back(argv[argument]);
  }
  // Every context is made anew `rate` times a second, in turn.
  interval = static_cast<pa_usec_t>(1e6 / rate / static_cast<double>(count));
  loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  api->io_new(api, STDIN_FILENO, PA_IO_EVENT_INPUT, onInput, nullptr);
  struct timeval due;
  pa_timeval_add(pa_gettimeofday(&due), interval);
  api->time_new(api, &due, onTime, nullptr);
  int result = 0;
  pa_mainloop_run(loop, &result);
  for (pa_context* context : contexts) {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  return result;
}
