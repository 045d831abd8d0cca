#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/fake/fake_platform.h"

namespace fake {
namespace {

using nlohmann::json;

platform::OperatingSystemVersion parseVersion(const std::string& text) {
  platform::OperatingSystemVersion version{0, 0, 0};
  if (std::sscanf(text.c_str(), "%ld.%ld.%ld", &version.majorVersion,
                  &version.minorVersion, &version.patchVersion) < 2) {
    throw std::runtime_error("version must read major.minor[.patch]: " + text);
  }
  return version;
}

ProcessObject parseProcess(const json& entry, std::size_t index) {
  ProcessObject process;
  process.id = entry.value("id", static_cast<AudioObjectID>(10 + index));
  process.isRunningInput = entry.value("isRunningInput", 1u);
  process.isRunningInputStatus = entry.value("isRunningInputStatus", 0);
  process.pid = entry.value("pid", 0);
  process.pidStatus = entry.value("pidStatus", 0);
  process.bundleIdStatus = entry.value("bundleIdStatus", 0);
  if (entry.contains("bundleId") && !entry["bundleId"].is_null()) {
    process.bundleId = entry["bundleId"].get<std::string>();
  }
  // Bytes that JSON cannot carry, such as text that is not UTF-8.
  if (entry.contains("bundleIdHex")) {
    const std::string hex = entry["bundleIdHex"].get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(
          static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    process.bundleId = bytes;
  }
  return process;
}

Enumeration parseEnumeration(const json& entry) {
  Enumeration enumeration;
  const json& processes = entry.is_array() ? entry : entry.at("processes");
  for (std::size_t i = 0; i < processes.size(); ++i) {
    enumeration.processes.push_back(parseProcess(processes[i], i));
  }
  if (entry.is_object()) {
    enumeration.sizeStatus = entry.value("sizeStatus", 0);
    enumeration.listStatus = entry.value("listStatus", 0);
    if (entry.contains("size")) enumeration.size = entry["size"];
    if (entry.contains("filled")) enumeration.filled = entry["filled"];
  }
  return enumeration;
}

}  // namespace

Scenario loadScenarioFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read scenario " + path);
  const json document = json::parse(file);

  Scenario scenario;
  scenario.realStandardStreams = true;
  if (document.contains("version")) {
    scenario.version = parseVersion(document["version"]);
  }
  scenario.microphone = document.value("microphone", scenario.microphone);
  if (document.contains("screenCapture")) {
    const json& screen = document["screenCapture"];
    scenario.screenCapturePreflight = screen.value("preflight", false);
    scenario.screenCaptureRequest = screen.value("request", false);
  }
  if (document.contains("consent")) {
    const json& consent = document["consent"];
    if (consent == "missing") {
      scenario.consentLibrary = ConsentLibrary::missing;
    } else if (consent == "without_function") {
      scenario.consentLibrary = ConsentLibrary::withoutFunction;
    } else {
      scenario.consentResults = consent.get<std::vector<std::int32_t>>();
    }
  }
  for (const json& entry : document.value("enumerations", json::array())) {
    scenario.enumerations.push_back(parseEnumeration(entry));
  }
  if (document.contains("statuses")) {
    scenario.statuses =
        document["statuses"]
            .get<std::map<std::string, std::vector<OSStatus>>>();
  }
  scenario.tapUIDNull = document.value("tapUIDNull", false);
  scenario.pid = document.value("pid", scenario.pid);
  scenario.descriptorError = document.value("descriptorError", 0);
  scenario.addressSpaceError = document.value("addressSpaceError", 0);
  if (document.contains("threadErrors")) {
    const json& errors = document["threadErrors"];
    scenario.trialThreadError = errors.value("trial", 0);
    scenario.detachedThreadError = errors.value("detached", 0);
    scenario.threadShortageCaught = errors.value("caught", false);
  }
  scenario.callLogPath = document.value("callLog", std::string());
  return scenario;
}

}  // namespace fake
