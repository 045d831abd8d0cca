#include "permissions/capture_error.h"

#include "platform/errors.h"

std::string CaptureError::description() const {
  std::string text = "CaptureError(code: \"" + code_ + "\", detail: ";
  text += detail_ ? "\"" + *detail_ + "\"" : std::string("nil");
  text += ")";
  return text;
}

void check(std::int32_t status, std::string_view code) {
  if (status == 0) return;
  throw CaptureError(std::string(code), platform::errorDescription(
                                            platform::NSOSStatusErrorDomain,
                                            static_cast<std::int64_t>(status)));
}
