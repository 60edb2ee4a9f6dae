#pragma once

#include <functional>
#include <utility>

namespace quorvel {

// A one-shot action that ends one capture stream.
using StopAction = std::function<void()>;

// What a running recording leaves in the Recorder: the stop actions of its
// two capture streams. Cancelling runs the first, then the second; each is
// taken out before it runs, so each runs at most once. Destruction cancels.
class ActiveRecording {
 public:
  ActiveRecording(StopAction first, StopAction second) : first_(std::move(first)), second_(std::move(second)) {}
  ActiveRecording(ActiveRecording&&) noexcept = default;
  ActiveRecording& operator=(ActiveRecording&&) = delete;
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;
  ~ActiveRecording() { cancel(); }

  // Runs what is left. A stop action that throws leaves the rest for the
  // destructor.
  void cancel() {
    run(first_);
    run(second_);
  }

 private:
  static void run(StopAction& action) {
    if (StopAction taken = std::exchange(action, nullptr)) taken();
  }

  StopAction first_;
  StopAction second_;
};

}  // namespace quorvel
