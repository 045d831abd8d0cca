// The written form of one event record: compact JSON in UTF-8, the keys of
// every object in ascending byte order, and one line feed after it.
#pragma once

#include <optional>
#include <string>

#include "output/event_record.h"

// The bytes of the record's line, or nothing when the JSON writer refuses
// the record (a text that is not valid UTF-8, for instance).
std::optional<std::string> jsonLine(const EventRecord& record);
