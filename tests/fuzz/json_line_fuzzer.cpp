// Builds event records from the fuzzer's bytes (nested arrays of records,
// texts with every control character, invalid UTF-8, long keys) and checks
// that jsonLine gives nothing exactly when a text is not valid UTF-8, and
// otherwise one line of JSON that parses back to the record, with the keys
// of every object in ascending byte order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "output/json_line.h"

namespace {

EventRecord makeRecord(FuzzedDataProvider& data, int depth);

std::string makeText(FuzzedDataProvider& data) {
  return data.ConsumeRandomLengthString(data.ConsumeBool() ? 16 : 4096);
}

EventValue makeValue(FuzzedDataProvider& data, int depth) {
  switch (data.ConsumeIntegralInRange(0, depth < 4 ? 3 : 2)) {
    case 0:
      return makeText(data);
    case 1:
      return data.ConsumeBool();
    case 2:
      return data.ConsumeIntegral<std::int64_t>();
    default: {
      EventValue::Array records(data.ConsumeIntegralInRange(0, 4));
      for (EventRecord& record : records) record = makeRecord(data, depth + 1);
      return records;
    }
  }
}

EventRecord makeRecord(FuzzedDataProvider& data, int depth) {
  EventRecord record;
  const int fields = data.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < fields && data.remaining_bytes() > 0; ++i) {
    std::string key = makeText(data);
    record.set(key, makeValue(data, depth));
  }
  return record;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int length;
    std::uint32_t point;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
        point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool allValid(const EventRecord& record) {
  for (const auto& [key, value] : record.fields()) {
    if (!validUtf8(key)) return false;
    if (const auto* text = std::get_if<std::string>(&value.get())) {
      if (!validUtf8(*text)) return false;
    }
    if (const auto* array = std::get_if<EventValue::Array>(&value.get())) {
      for (const EventRecord& inner : *array) {
        if (!allValid(inner)) return false;
      }
    }
  }
  return true;
}

void require(bool condition) {
  if (!condition) std::abort();
}

// The parse keeps the written order of the keys, so that it can be checked.
void requireSame(const nlohmann::ordered_json& parsed,
                 const EventRecord& record) {
  require(parsed.is_object() && parsed.size() == record.fields().size());
  const std::string* previous = nullptr;
  auto field = record.fields().begin();
  for (auto member = parsed.begin(); member != parsed.end(); ++member) {
    const std::string& key = member.key();
    require(previous == nullptr || *previous < key);
    previous = &key;
    require(field->first == key);
    const auto& value = field->second.get();
    if (const auto* text = std::get_if<std::string>(&value)) {
      require(member->is_string() && member->get<std::string>() == *text);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      require(member->is_boolean() && member->get<bool>() == *flag);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      require(member->is_number_integer() &&
              member->get<std::int64_t>() == *number);
    } else {
      const auto& array = std::get<EventValue::Array>(value);
      require(member->is_array() && member->size() == array.size());
      for (std::size_t i = 0; i < array.size(); ++i) {
        requireSame((*member)[i], array[i]);
      }
    }
    ++field;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  const EventRecord record = makeRecord(data, 0);
  const std::optional<std::string> line = jsonLine(record);
  require(line.has_value() == allValid(record));
  if (!line) return 0;
  require(!line->empty() && line->find('\n') == line->size() - 1);
  requireSame(nlohmann::ordered_json::parse(line->substr(0, line->size() - 1)),
              record);
  return 0;
}
