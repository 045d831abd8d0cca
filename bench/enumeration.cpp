// One enumeration of the capturing processes against a live sound server,
// beside the floor it is measured against: one round trip of the smallest
// request there is, to the same server on a connection of its own. The two
// are timed in turn within one loop, on this thread's CPU clock, so that
// what the machine does between two runs does not count as their
// difference. The server is the one that PULSE_SERVER names.
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include "watch/input_processes.h"

namespace {

double cpuMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 +
         static_cast<double>(now.tv_nsec) / 1e3;
}

class RoundTrip {
 public:
  RoundTrip() {
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "bench");
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
  }
  ~RoundTrip() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }
  bool ready() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  [[gnu::noinline]] void once() {
    bool answered = false;
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info*, void* done) {
          *static_cast<bool*>(done) = true;
        },
        &answered);
    while (!answered) pa_mainloop_iterate(loop_, 1, nullptr);
    pa_operation_unref(operation);
  }

 private:
  pa_mainloop* loop_ = pa_mainloop_new();
  pa_context* context_ = nullptr;
};

void enumerationAndRoundTrip(benchmark::State& state) {
  InputProcesses::running();  // connects
  RoundTrip roundTrip;
  if (!roundTrip.ready()) {
    state.SkipWithError("no sound server");
    return;
  }
  double enumeration = 0;
  double trip = 0;
  for (auto _ : state) {
    const double start = cpuMicroseconds();
    benchmark::DoNotOptimize(InputProcesses::running());
    const double between = cpuMicroseconds();
    roundTrip.once();
    const double end = cpuMicroseconds();
    enumeration += between - start;
    trip += end - between;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["enumeration_us"] = enumeration / iterations;
  state.counters["roundTrip_us"] = trip / iterations;
}
BENCHMARK(enumerationAndRoundTrip);

}  // namespace

BENCHMARK_MAIN();
