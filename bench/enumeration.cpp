// One enumeration of the capturing processes against a live sound server,
// beside the floor it is measured against: one round trip to the same
// server. The server is the one that PULSE_SERVER names.
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>

#include "watch/input_processes.h"

namespace {

void enumeration(benchmark::State& state) {
  InputProcesses::running();  // connects
  for (auto _ : state) benchmark::DoNotOptimize(InputProcesses::running());
}
BENCHMARK(enumeration)->Unit(benchmark::kMicrosecond);

// A round trip of the smallest request there is, on a connection of its own.
void roundTrip(benchmark::State& state) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "bench");
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      state.SkipWithError("no sound server");
      return;
    }
    pa_mainloop_iterate(loop, 1, nullptr);
  }
  for (auto _ : state) {
    bool answered = false;
    pa_operation* operation = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info*, void* done) {
          *static_cast<bool*>(done) = true;
        },
        &answered);
    while (!answered) pa_mainloop_iterate(loop, 1, nullptr);
    pa_operation_unref(operation);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
}
BENCHMARK(roundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
