// The output channel of the command results: each record handed in becomes
// one JSON line on standard error, written on a private serial queue in the
// order the records came in.
#pragma once

#include "output/event_record.h"
#include "platform/dispatch.h"

class Output {
 public:
  // The one channel, made (with its queue) on first use; safe when several
  // threads ask at once. It is never destroyed, so nothing of it runs at
  // exit while a line may still be on its way.
  static Output& shared();

  // Hands in a copy of the record and returns at once, before anything is
  // encoded or written. A record that the JSON writer refuses is dropped.
  void event(const EventRecord& record);

  // Returns when every record handed in before the call has been written or
  // dropped. Never call it from a work item of the channel itself.
  void drain();

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

 private:
  Output();
  ~Output() = delete;

  dispatch_queue_t const queue_;
};
