#include "output/output.h"

#include "output/json_line.h"
#include "platform/files_and_threads.h"

namespace {

// The work item of event(): owns its record and gives it up when done.
void writeRecord(void* context) {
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
  dispatch_async_f(queue_, new EventRecord(record), writeRecord);
}

void Output::drain() { dispatch_sync_f(queue_, nullptr, doNothing); }
