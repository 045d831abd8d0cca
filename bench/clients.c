/* Clients that make the watch look clients up, for the benchmark.
 *   velk-bench-clients connect RATE SECONDS
 *     connects to the server and disconnects again RATE times a second, as
 *     a status bar's pactl does, each connection waited for until ready;
 *   velk-bench-clients flip COUNT RATE SECONDS
 *     holds COUNT connections and flips each one's claimed pid between its
 *     own and 1 RATE times a second.
 * Says "ready" once it runs, and "done N" with the connections or flips
 * made when it ends. */
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static pa_mainloop* loop;

static double now(void) {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return (double)time.tv_sec + (double)time.tv_nsec / 1e9;
}

/* Runs the loop until the context is ready or has failed. */
static pa_context* connected(void) {
  pa_context* context =
      pa_context_new(pa_mainloop_get_api(loop), "velk-bench-client");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) {
    pa_context_unref(context);
    return NULL;
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return context;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      pa_context_unref(context);
      return NULL;
    }
    pa_mainloop_iterate(loop, 1, NULL);
  }
}

static void pace(double start, long long done, double rate) {
  double due = start + (double)done / rate - now();
  if (due > 0) usleep((useconds_t)(due * 1e6));
}

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  loop = pa_mainloop_new();
  long long done = 0;
  printf("ready\n");
  fflush(stdout);
  const double start = now();
  if (strcmp(argv[1], "connect") == 0) {
    const double rate = atof(argv[2]), seconds = atof(argv[3]);
    while (now() - start < seconds) {
      pa_context* context = connected();
      if (context == NULL) return 2;
      pa_context_disconnect(context);
      pa_context_unref(context);
      ++done;
      pace(start, done, rate);
    }
  } else if (strcmp(argv[1], "flip") == 0 && argc >= 5) {
    const int count = atoi(argv[2]);
    const double rate = atof(argv[3]) * count, seconds = atof(argv[4]);
    pa_context** contexts = calloc((size_t)count, sizeof *contexts);
    for (int i = 0; i < count; ++i) {
      if ((contexts[i] = connected()) == NULL) return 2;
    }
    char own[16];
    snprintf(own, sizeof own, "%d", (int)getpid());
    while (now() - start < seconds) {
      pa_proplist* claim = pa_proplist_new();
      pa_proplist_sets(claim, PA_PROP_APPLICATION_PROCESS_ID,
                       done % (2 * count) < count ? "1" : own);
      pa_operation* operation = pa_context_proplist_update(
          contexts[done % count], PA_UPDATE_REPLACE, claim, NULL, NULL);
      if (operation != NULL) pa_operation_unref(operation);
      pa_proplist_free(claim);
      ++done;
      while (pa_mainloop_iterate(loop, 0, NULL) > 0) {
      }
      pace(start, done, rate);
    }
  } else {
    return 64;
  }
  printf("done %lld\n", done);
  return 0;
}
