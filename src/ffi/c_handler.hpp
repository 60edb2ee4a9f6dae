#pragma once

// The one EventHandler behind a handle's quorvel_on registrations: it turns
// each Event into one quorvel_event record and calls every C callback with
// it, in registration order.
//
// The record is built once per delivery and shared by that delivery's
// callbacks. Its texts are the event's own bytes where they can be (the
// core's texts end in a NUL already), so a delivery copies nothing and
// allocates nothing, except for a long speaker list. A nested delivery is a
// call of its own, with a record of its own; the outer record stays as it
// was.
//
// Callbacks are kept the way the handler registry keeps handlers: appended
// to a table whose published length only grows, so that a delivery reads two
// atomics and takes no lock, `add` never waits for a delivery, and a
// delivery reaches exactly the callbacks added before it began.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quorvel.h"
#include "recorder/handler_registry.hpp"

namespace quorvel::ffi {

class CCallbacks final : public EventHandler {
 public:
  CCallbacks() = default;

  // Appends a callback. Throws (memory exhaustion) with nothing changed.
  void add(quorvel_callback callback, void* user_data);

  // From now on no callback is called: a delivery in progress stops before
  // its next callback. Cannot be undone.
  void close() noexcept { closed_.store(true, std::memory_order_relaxed); }

  // Calls the callbacks added before it began. Owns neither the functions
  // nor user_data. A forced unwind from a callback passes through; an
  // exception ends the process.
  void operator()(const Event& event) const override;

 private:
  struct Entry {
    quorvel_callback callback;
    void* user_data;
  };

  // `count_` is stored after the table holding that many entries has been
  // published, and read before it.
  std::atomic<std::size_t> count_{0};
  std::atomic<const Entry*> table_{nullptr};
  std::atomic<bool> closed_{false};

  std::mutex adding_;  // serialises add(); never held while a callback runs
  // Guarded by adding_. Every table ever published stays, as a delivery may
  // still read an older one; each is twice the one before.
  std::vector<std::unique_ptr<Entry[]>> tables_;
  std::size_t capacity_ = 0;
};

}  // namespace quorvel::ffi
