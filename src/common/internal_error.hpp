#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

// An unrecoverable failure inside the core: a lock found poisoned, or a worker
// that could not be run. Front ends never let it cross their boundary: the C
// interface aborts with a diagnostic, the Python module raises its own
// BaseException subclass.
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace quorvel
