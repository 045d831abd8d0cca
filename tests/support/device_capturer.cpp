// A program that opens a capture device itself, through alsa-lib, as an app
// that never asks a sound server does, and takes it as far as it is told:
//   velk-device-capturer DEVICE STAGE [--thread] [--fork] [--go] [--ms N]
// STAGE is open (opened only), setup (parameters set), prepared, running
// (reads frames), xrun (started, then never read), paused (started, then
// paused). --thread opens the device from a second thread; --fork opens it,
// forks, and the parent exits while the child goes on; --go waits for a
// line on standard input before it opens anything. Once at STAGE it
// prints "ready PID TID" (TID: the opening thread's id) and holds the
// device until its standard input closes, or for N ms; then closes it and
// prints "closed".
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string device;
  std::string stage;
  bool thread = false;
  bool fork = false;
  bool go = false;
  int ms = -1;
};

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "device-capturer: %s: %s\n", what, snd_strerror(error));
  std::exit(1);
}

snd_pcm_t* openAndSet(const Options& options, pid_t* opener) {
  snd_pcm_t* pcm = nullptr;
  if (int error = snd_pcm_open(&pcm, options.device.c_str(),
                               SND_PCM_STREAM_CAPTURE, 0)) {
    fail("open", error);
  }
  *opener = static_cast<pid_t>(syscall(SYS_gettid));
  if (options.stage == "open") return pcm;
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_hw_params_any(pcm, params);
  snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
  snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE);
  snd_pcm_hw_params_set_channels(pcm, params, 2);
  unsigned rate = 48000;
  snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr);
  snd_pcm_uframes_t period = 1024;
  snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
  if (int error = snd_pcm_hw_params(pcm, params)) fail("hw_params", error);
  if (options.stage == "setup") {
    // hw_params prepares the device; a drop takes it back to SETUP.
    snd_pcm_drop(pcm);
  }
  return pcm;
}

// Until the time is up, or else until standard input closes.
bool held(const Options& options, std::chrono::steady_clock::time_point since) {
  if (options.ms < 0) {
    pollfd input{0, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) return true;
    char byte;
    return read(0, &byte, 1) > 0;
  }
  {
    return std::chrono::steady_clock::now() - since <
           std::chrono::milliseconds(options.ms);
  }
  return true;
}

void capture(const Options& options) {
  pid_t opener = 0;
  snd_pcm_t* pcm = openAndSet(options, &opener);
  if (options.fork) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) std::exit(1);
    // The parent goes at once; the child holds what it inherited, and
    // starts once the parent is gone.
    if (child > 0) _exit(0);
    while (getppid() == parent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string& stage = options.stage;
  if (stage == "running" || stage == "xrun" || stage == "paused") {
    if (int error = snd_pcm_start(pcm)) fail("start", error);
  }
  if (stage == "paused") {
    if (int error = snd_pcm_pause(pcm, 1)) fail("pause", error);
  }
  std::printf("ready %d %d\n", static_cast<int>(getpid()),
              static_cast<int>(opener));
  std::fflush(stdout);

  const auto since = std::chrono::steady_clock::now();
  short frames[2 * 1024];
  while (held(options, since)) {
    if (stage == "running") {
      snd_pcm_sframes_t got = snd_pcm_readi(pcm, frames, 1024);
      if (got < 0) snd_pcm_recover(pcm, static_cast<int>(got), 1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  snd_pcm_close(pcm);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: velk-device-capturer DEVICE STAGE [--thread]"
                 " [--fork] [--ms N]\n");
    return 64;
  }
  options.device = argv[1];
  options.stage = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--thread") options.thread = true;
    if (option == "--fork") options.fork = true;
    if (option == "--go") options.go = true;
    if (option == "--ms" && i + 1 < argc) options.ms = std::atoi(argv[++i]);
  }

  if (options.go) {
    char byte = 0;
    while (byte != '\n' && read(0, &byte, 1) == 1) {
    }
  }
  if (options.thread) {
    // The opening thread is the one that reads, as an audio thread is.
    std::thread([&] { capture(options); }).join();
  } else {
    capture(options);
  }
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}
