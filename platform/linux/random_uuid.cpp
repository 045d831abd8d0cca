#include <uuid/uuid.h>

#include "platform/files_and_threads.h"

namespace platform {

std::string createUUIDString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace platform
