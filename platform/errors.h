// Error objects of the OS-status domain, as the platform describes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view NSOSStatusErrorDomain =
    "NSOSStatusErrorDomain";

// The description of an error object made from a domain and a code with no
// user information. On macOS it is the system's error object's own text; the
// layers without one write what it holds the same way:
// Error Domain=<domain> Code=<code> "(null)", the code in decimal with its
// sign.
std::string errorDescription(std::string_view domain, std::int64_t code);

}  // namespace platform
