#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

// The failures a core operation returns or reports as an Error event. The
// alternatives are declared in their fixed order; to_string gives the text
// users read.
namespace errors {
struct AlreadyStarted {};
struct PlatformInit {
  std::string detail;
};
struct RecordingFailed {
  std::string detail;
};
struct UnsupportedOsVersion {
  std::uint32_t major;
  std::uint32_t minor;
};
struct PermissionDenied {};
struct NotImplemented {
  std::string detail;
};
}  // namespace errors

using RecorderError = std::variant<errors::AlreadyStarted, errors::PlatformInit, errors::RecordingFailed,
                                   errors::UnsupportedOsVersion, errors::PermissionDenied,
                                   errors::NotImplemented>;

// The display text of an error, the only way the core words one.
std::string to_string(const RecorderError& error);

// Success, or exactly one RecorderError.
class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  // From a RecorderError or any one of its alternatives.
  template <class Error>
    requires std::is_constructible_v<RecorderError, Error&&>
  Status(Error&& error) : error_(RecorderError(std::forward<Error>(error))) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  // Only meaningful when !ok().
  const RecorderError& error() const noexcept { return *error_; }

 private:
  std::optional<RecorderError> error_;
};

}  // namespace quorvel
