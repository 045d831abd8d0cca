#include "platform/linux/devices/substream_status.h"

#include <array>
#include <charconv>
#include <utility>

namespace platform::devices {
namespace {

constexpr std::array<std::pair<std::string_view, State>, 9> kStates{{
    {"OPEN", State::kOpen},
    {"SETUP", State::kSetup},
    {"PREPARED", State::kPrepared},
    {"RUNNING", State::kRunning},
    {"XRUN", State::kXrun},
    {"DRAINING", State::kDraining},
    {"PAUSED", State::kPaused},
    {"SUSPENDED", State::kSuspended},
    {"DISCONNECTED", State::kDisconnected},
}};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of a "name : value" line, or nothing.
bool field(std::string_view line, std::string_view name,
           std::string_view& value) {
  if (!line.starts_with(name)) return false;
  line.remove_prefix(name.size());
  line = trimmed(line);
  if (!line.starts_with(':')) return false;
  value = trimmed(line.substr(1));
  return true;
}

}  // namespace

Status parseStatus(std::string_view text) {
  Status status;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (first) {
      first = false;
      const std::string_view word = trimmed(line);
      if (word == "closed") return {State::kClosed, 0};
      if (word.starts_with("error")) return {State::kError, 0};
    }
    std::string_view value;
    if (field(line, "state", value)) {
      for (const auto& [name, state] : kStates) {
        if (value == name) status.state = state;
      }
    } else if (field(line, "owner_pid", value)) {
      pid_t owner = 0;
      const auto [rest, error] =
          std::from_chars(value.data(), value.data() + value.size(), owner);
      if (error == std::errc() && rest == value.data() + value.size() &&
          owner > 0) {
        status.owner = owner;
      }
    }
  }
  return status;
}

bool captures(State state) {
  return state == State::kRunning || state == State::kXrun ||
         state == State::kDraining;
}

}  // namespace platform::devices
