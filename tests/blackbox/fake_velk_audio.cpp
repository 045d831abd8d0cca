// The program's real main on the fake platform, set up from the scenario
// file named by VELK_AUDIO_FAKE_SCENARIO. Only this test build reads it.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cli/command_line.h"
#include "platform/fake/fake_platform.h"

int main(int argc, char* argv[]) {
  const char* path = std::getenv("VELK_AUDIO_FAKE_SCENARIO");
  fake::Scenario scenario;
  scenario.realStandardStreams = true;
  if (path != nullptr) {
    try {
      scenario = fake::loadScenarioFile(path);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "fake scenario: %s\n", error.what());
      return 2;
    }
  }
  fake::reset(std::move(scenario));
  runCommandLine(argc, argv);
}
