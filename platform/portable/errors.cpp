#include "platform/errors.h"

namespace platform {

std::string errorDescription(std::string_view domain, std::int64_t code) {
  std::string text = "Error Domain=";
  text += domain;
  text += " Code=";
  text += std::to_string(code);
  // An error without user information has no localized description, which
  // the platform prints as "(null)".
  text += " \"(null)\"";
  return text;
}

}  // namespace platform
