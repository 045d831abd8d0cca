#include "output/json_line.h"

#include <nlohmann/json.hpp>

namespace {

// nlohmann::json keeps object members in a std::map, whose std::string keys
// compare as bytes: the writer's order is the line's order at every depth.
nlohmann::json toJson(const EventRecord& record);

nlohmann::json toJson(const EventValue& value) {
  return std::visit(
      [](const auto& held) -> nlohmann::json {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, EventValue::Array>) {
          nlohmann::json array = nlohmann::json::array();
          for (const EventRecord& record : held)
            array.push_back(toJson(record));
          return array;
        } else {
          return held;
        }
      },
      value.get());
}

nlohmann::json toJson(const EventRecord& record) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : record.fields()) object[key] = toJson(value);
  return object;
}

}  // namespace

std::optional<std::string> jsonLine(const EventRecord& record) {
  std::string line;
  try {
    // Strict UTF-8: a text that is not valid UTF-8 makes the writer refuse
    // the whole record instead of writing a changed text.
    line = toJson(record).dump(-1, ' ', false,
                               nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  line.push_back('\n');
  return line;
}
