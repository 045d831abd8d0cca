#include "platform/objects.h"

#include <cassert>

#include "platform/portable/object_ledger.h"
#include "platform/portable/object_storage.h"

namespace platform {
namespace {

void releaseContents(Object& object) {
  switch (object.kind) {
    case ObjectKind::array:
      for (ObjectRef item : std::get<std::vector<ObjectRef>>(object.value)) {
        release(item);
      }
      break;
    case ObjectKind::dictionary: {
      auto& dictionary = std::get<DictionaryStorage>(object.value);
      for (ObjectRef key : dictionary.keys) release(key);
      for (ObjectRef value : dictionary.values) release(value);
      break;
    }
    case ObjectKind::tapDescription: {
      auto& description = std::get<TapDescriptionStorage>(object.value);
      release(description.excludedProcesses);
      release(description.name);
      break;
    }
    case ObjectKind::text:
    case ObjectKind::number:
      break;
  }
}

}  // namespace

ObjectRef makeObject(ObjectKind kind, decltype(Object::value) value) {
  auto* object = new Object{kind, {1}, std::move(value)};
  ledger::adopt(object);
  return object;
}

void freeObject(ObjectRef object) { delete object; }

ObjectKind kindOf(ObjectRef object) { return object->kind; }

bool isText(ObjectRef object) { return kindOf(object) == ObjectKind::text; }

bool isArray(ObjectRef object) { return kindOf(object) == ObjectKind::array; }

ObjectRef retain(ObjectRef object) {
  if (object != nullptr) {
    mutableObject(object).references.fetch_add(1, std::memory_order_relaxed);
  }
  return object;
}

void release(ObjectRef object) {
  if (object == nullptr) return;
  Object& storage = mutableObject(object);
  std::uint32_t before = storage.references.load(std::memory_order_relaxed);
  do {
    if (before == 0) {
      ledger::overReleased(object);
      return;
    }
  } while (!storage.references.compare_exchange_weak(
      before, before - 1, std::memory_order_acq_rel));
  if (before != 1) return;
  releaseContents(storage);
  if (ledger::retire(object)) freeObject(object);
}

TextRef createText(std::string_view utf8) {
  return makeObject(ObjectKind::text, std::string(utf8));
}

std::string_view textView(TextRef text) {
  assert(kindOf(text) == ObjectKind::text);
  return std::get<std::string>(text->value);
}

std::string copyText(TextRef text) { return std::string(textView(text)); }

NumberRef createNumber(std::int64_t value) {
  return makeObject(ObjectKind::number, value);
}

std::int64_t numberValue(NumberRef number) {
  assert(kindOf(number) == ObjectKind::number);
  return std::get<std::int64_t>(number->value);
}

ArrayRef createArray(std::span<const ObjectRef> items) {
  std::vector<ObjectRef> held;
  held.reserve(items.size());
  for (ObjectRef item : items) held.push_back(retain(item));
  return makeObject(ObjectKind::array, std::move(held));
}

std::size_t arrayCount(ArrayRef array) {
  assert(kindOf(array) == ObjectKind::array);
  return std::get<std::vector<ObjectRef>>(array->value).size();
}

ObjectRef arrayItem(ArrayRef array, std::size_t index) {
  assert(kindOf(array) == ObjectKind::array);
  return std::get<std::vector<ObjectRef>>(array->value).at(index);
}

DictionaryRef createDictionary(std::span<const TextRef> keys,
                               std::span<const ObjectRef> values) {
  assert(keys.size() == values.size());
  DictionaryStorage held;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    held.keys.push_back(retain(keys[i]));
    held.values.push_back(retain(values[i]));
  }
  return makeObject(ObjectKind::dictionary, std::move(held));
}

std::size_t dictionaryCount(DictionaryRef dictionary) {
  assert(kindOf(dictionary) == ObjectKind::dictionary);
  return std::get<DictionaryStorage>(dictionary->value).keys.size();
}

std::pair<TextRef, ObjectRef> dictionaryEntry(DictionaryRef dictionary,
                                              std::size_t index) {
  assert(kindOf(dictionary) == ObjectKind::dictionary);
  const auto& held = std::get<DictionaryStorage>(dictionary->value);
  return {held.keys.at(index), held.values.at(index)};
}

ObjectRef dictionaryValue(DictionaryRef dictionary, std::string_view key) {
  assert(kindOf(dictionary) == ObjectKind::dictionary);
  const auto& held = std::get<DictionaryStorage>(dictionary->value);
  // Keys are compared by their text, as the platform's dictionaries do.
  for (std::size_t i = 0; i < held.keys.size(); ++i) {
    if (isText(held.keys[i]) && textView(held.keys[i]) == key) {
      return held.values[i];
    }
  }
  return nullptr;
}

}  // namespace platform
