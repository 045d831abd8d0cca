// The event record: what every result line of the program is made of. A map
// from text keys to values of exactly four kinds: text, boolean, integer and
// array of records.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class EventRecord;

// The integers that a value takes: those that fit a signed 64-bit integer.
// A boolean or a character is none of them.
template <typename T>
concept EventInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> &&
    !std::is_same_v<T, char> &&
    (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));

// One value of a record. Its constructors take exactly the four kinds, so a
// text literal stays a text: it can never turn into a boolean through the
// pointer conversion, as it would in a plain variant.
class EventValue {
 public:
  using Array = std::vector<EventRecord>;
  using Kinds = std::variant<std::string, bool, std::int64_t, Array>;

  // The members that need a complete EventRecord are defined below it.
  EventValue(std::string text);
  EventValue(std::string_view text);
  EventValue(const char* text);
  // Only a boolean itself: no integer, pointer or floating-point value turns
  // into one.
  template <std::same_as<bool> Flag>
  EventValue(Flag flag);
  template <EventInteger Integer>
  EventValue(Integer number);
  EventValue(Array records);
  EventValue(const EventValue&);
  EventValue(EventValue&&) noexcept;
  EventValue& operator=(const EventValue&);
  EventValue& operator=(EventValue&&) noexcept;
  ~EventValue();

  const Kinds& get() const { return value_; }
  bool operator==(const EventValue& other) const;

 private:
  Kinds value_;
};

class EventRecord {
 public:
  using Fields = std::map<std::string, EventValue, std::less<>>;

  EventRecord() = default;
  EventRecord(std::initializer_list<Fields::value_type> fields)
      : fields_(fields) {}

  // Sets a key, replacing what it held.
  void set(std::string_view key, EventValue value) {
    fields_.insert_or_assign(std::string(key), std::move(value));
  }
  const EventValue* find(std::string_view key) const {
    auto it = fields_.find(key);
    return it == fields_.end() ? nullptr : &it->second;
  }
  const Fields& fields() const { return fields_; }
  bool operator==(const EventRecord&) const = default;

 private:
  Fields fields_;
};

inline EventValue::EventValue(std::string text) : value_(std::move(text)) {}
inline EventValue::EventValue(std::string_view text)
    : value_(std::string(text)) {}
inline EventValue::EventValue(const char* text) : value_(std::string(text)) {}
template <std::same_as<bool> Flag>
inline EventValue::EventValue(Flag flag) : value_(flag) {}
template <EventInteger Integer>
inline EventValue::EventValue(Integer number)
    : value_(static_cast<std::int64_t>(number)) {}
inline EventValue::EventValue(Array records) : value_(std::move(records)) {}
inline EventValue::EventValue(const EventValue&) = default;
inline EventValue::EventValue(EventValue&&) noexcept = default;
inline EventValue& EventValue::operator=(const EventValue&) = default;
inline EventValue& EventValue::operator=(EventValue&&) noexcept = default;
inline EventValue::~EventValue() = default;
inline bool EventValue::operator==(const EventValue& other) const {
  return value_ == other.value_;
}
