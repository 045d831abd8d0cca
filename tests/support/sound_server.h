// A private sound server for one test, started from the recipe that the
// benchmark uses too (scripts/sound-server): PulseAudio, or PipeWire with
// WirePlumber and pipewire-pulse on a private session bus. Either has a
// null sink and a null source, serves the pulse protocol with anonymous
// access in a fresh folder, and is never autospawned. Each daemon is a child
// of the test, stopped by its pid when the test ends, and killed by the
// kernel if the test dies first.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

enum class ServerKind { kPulseAudio, kPipeWire, kPipeWireNative };

// "pulseaudio", "pipewire" or "pipewire-native": the recipe's name, also the
// test name suffix (with "_" for "-").
std::string serverName(ServerKind kind);
std::string serverParamName(const ::testing::TestParamInfo<ServerKind>& info);
inline auto everyServer() {
  return ::testing::Values(ServerKind::kPulseAudio, ServerKind::kPipeWire);
}

class SoundServer {
 public:
  // Whether this machine has the daemons of that kind.
  static bool installed(ServerKind kind);
  // What of them is not on PATH, as a skip's reason: "pulseaudio is not
  // installed: no pulseaudio, pactl on PATH".
  static std::string missing(ServerKind kind);

  // Starts the daemons and waits until a client can record from the source.
  explicit SoundServer(ServerKind kind = ServerKind::kPulseAudio);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ServerKind kind() const { return kind_; }
  void stop();
  void start();
  // Stops and continues (SIGSTOP, SIGCONT) the daemon that serves the pulse
  // protocol, the one that the program talks to (PipeWire itself where none
  // does): a stalled server.
  void pause();
  void resume();
  // That daemon's pid while it runs, else -1.
  pid_t pid() const;

  // What a client needs to reach this server and no other.
  std::map<std::string, std::string> clientEnvironment() const;
  // The same for a client that must find no server at all.
  std::map<std::string, std::string> absentEnvironment() const;
  // Points this process's own libpulse at the server.
  void useInThisProcess() const;

  // What `pactl <arguments>` prints against this server, errors included.
  std::string pactl(const std::string& arguments) const;
  // `pactl list short <list>` once it shows nothing of the program (and, for
  // source-outputs, nothing at all), waiting up to 5 s for the server to
  // drop what an ended client left.
  std::string settledList(const std::string& list) const;

  static constexpr const char* kSink = "velk_sink";
  static constexpr const char* kSource = "velk_source";

 private:
  std::string recipe(const std::string& step) const;

  ServerKind kind_;
  std::string folder_;
  std::map<std::string, std::string> environment_;
  std::vector<std::string> daemons_;
  std::vector<pid_t> pids_;  // of daemons_, in start order; empty: stopped
};
