#pragma once

// Deliveries that start on the library's own threads (the monitor's worker,
// a recording's threads), counted so that a front end letting go of its
// Recorder can wait for them: once close() has returned, none is running on
// another thread and none starts again. Deliveries made inside a front-end
// call are not counted; the caller knows when those end.
//
// A pass costs two atomic read-modify-writes: cheap beside a meeting event,
// which is why it is not on the path of every emit.

#include <atomic>

namespace quorvel {

class DeliveryGate {
 public:
  DeliveryGate() = default;
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // Held for the length of one delivery on this thread. Converts to false
  // when the gate was closed: the delivery must not happen.
  class Pass {
   public:
    explicit Pass(DeliveryGate& gate) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    explicit operator bool() const noexcept { return admitted_; }

   private:
    friend class DeliveryGate;
    DeliveryGate& gate_;
    Pass* next_;  // this thread's enclosing pass, of any gate
    bool admitted_ = false;
  };

  // Closes the gate for good and waits until no pass is held on another
  // thread. Passes held by this thread (a handler on a library thread that
  // closes it) are not waited for: they end when this thread unwinds.
  void close() noexcept;

 private:
  void leave() noexcept;

  std::atomic<bool> closed_{false};
  std::atomic<int> holders_{0};  // passes held, admitted or not yet turned away
};

}  // namespace quorvel
