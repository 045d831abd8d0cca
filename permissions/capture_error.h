// The one error record of the program, and the check that turns a failed
// platform status into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An immutable value: a code naming the failure and, when the failure has a
// cause that can be put in words, that cause.
class CaptureError {
 public:
  // detail is the text form of the underlying error, when there is one.
  CaptureError(std::string code, std::optional<std::string> underlyingError)
      : code_(std::move(code)), detail_(std::move(underlyingError)) {}

  const std::string& code() const { return code_; }
  const std::optional<std::string>& detail() const { return detail_; }

  // The record's own text form, for instance
  // CaptureError(code: "system_audio_unavailable", detail: nil).
  std::string description() const;

 private:
  std::string code_;
  std::optional<std::string> detail_;
};

// Returns when status is 0; otherwise throws a CaptureError with the code
// whose detail describes an OS-status error holding the status.
void check(std::int32_t status, std::string_view code);
