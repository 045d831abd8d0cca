#include "permissions/capture_error.h"

#include <gtest/gtest.h>

namespace {

TEST(Check, ZeroStatusReturns) { EXPECT_NO_THROW(check(0, "some_code")); }

struct StatusCase {
  std::int32_t status;
  const char* detail;
};

class CheckFailure : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CheckFailure, ThrowsWithTheStatusInTheDetail) {
  try {
    check(GetParam().status, "system_audio_unavailable");
    FAIL() << "no CaptureError thrown";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.code(), "system_audio_unavailable");
    EXPECT_EQ(error.detail(), std::optional<std::string>(GetParam().detail));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, CheckFailure,
    ::testing::Values(
        StatusCase{-50,
                   "Error Domain=NSOSStatusErrorDomain Code=-50 \"(null)\""},
        StatusCase{0x756E6F70,
                   "Error Domain=NSOSStatusErrorDomain Code=1970171760 "
                   "\"(null)\""},
        StatusCase{INT32_MIN,
                   "Error Domain=NSOSStatusErrorDomain Code=-2147483648 "
                   "\"(null)\""}));

TEST(CaptureErrorText, WithoutDetailReadsNil) {
  EXPECT_EQ(
      CaptureError("system_audio_unavailable", std::nullopt).description(),
      "CaptureError(code: \"system_audio_unavailable\", detail: nil)");
}

TEST(CaptureErrorText, WithDetailQuotesIt) {
  EXPECT_EQ(CaptureError("x", "why").description(),
            "CaptureError(code: \"x\", detail: \"why\")");
}

}  // namespace
