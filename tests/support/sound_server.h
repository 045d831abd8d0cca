// A private PulseAudio daemon for one test: headless, with a null sink and a
// null source, anonymous access on a socket in a fresh folder, never
// autospawned, and stopped by its pid when the test ends (or dies).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

class SoundServer {
 public:
  // Starts the daemon and waits until its socket answers.
  SoundServer();
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  void stop();
  void start();
  // The process that answers the clients, to stop and continue it.
  pid_t pid() const { return pid_; }

  // What a client needs to reach this daemon and no other.
  std::map<std::string, std::string> clientEnvironment() const;
  // The same for a client that must find no server at all.
  std::map<std::string, std::string> absentEnvironment() const;
  // Points this process's own libpulse at the daemon.
  void useInThisProcess() const;

  // What `pactl <arguments>` prints against this daemon, errors included.
  std::string pactl(const std::string& arguments) const;

  static constexpr const char* kSink = "velk_test_sink";
  static constexpr const char* kSource = "velk_test_source";

 private:
  std::string folder_;
  pid_t pid_ = -1;
};
