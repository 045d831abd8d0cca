// The exec floor of a C++ program that links libdispatch as velk-audio does:
// it loads the same libraries, touches the dispatch runtime once and exits.
#include "platform/dispatch.h"

int main() {
  dispatch_queue_t queue = dispatch_queue_create("velk-audio.floor", nullptr);
  dispatch_sync_f(queue, nullptr, [](void*) {});
  return 0;
}
