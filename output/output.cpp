#include "output/output.h"

#include "output/json_line.h"
#include "platform/files_and_threads.h"
#include "platform/sanitizer_annotations.h"

namespace {

// The work item of event(): owns its record and gives it up when done.
void writeRecord(void* context) {
  sanitizer::takeOver(context);
  auto* record = static_cast<EventRecord*>(context);
  if (std::optional<std::string> line = jsonLine(*record)) {
    platform::writeData(platform::FileHandle::standardError, *line);
  }
  delete record;
}

void doNothing(void*) {}

}  // namespace

Output& Output::shared() {
  static Output* const instance = new Output();
  return *instance;
}

Output::Output()
    : queue_(
          dispatch_queue_create("velk-audio.output", DISPATCH_QUEUE_SERIAL)) {}

void Output::event(const EventRecord& record) {
  auto* copy = new EventRecord(record);
  sanitizer::handOver(copy);
  dispatch_async_f(queue_, copy, writeRecord);
}

void Output::drain() { dispatch_sync_f(queue_, nullptr, doNothing); }
