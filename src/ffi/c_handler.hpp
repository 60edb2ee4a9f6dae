#pragma once

// The EventHandler behind each quorvel_on registration: it turns an Event
// into a quorvel_event record and calls the C function with it.

#include "quorvel.h"
#include "recorder/handler_registry.hpp"

namespace quorvel::ffi {

class CHandler final : public EventHandler {
 public:
  CHandler(quorvel_callback callback, void* user_data) noexcept : callback_(callback), user_data_(user_data) {}

  // Builds a fresh record and fresh texts on every call and frees the texts
  // when the callback returns. Owns neither the function nor user_data. A
  // forced unwind from the callback passes through; an exception ends the
  // process.
  void operator()(const Event& event) const override;

 private:
  quorvel_callback callback_;
  void* user_data_;
};

}  // namespace quorvel::ffi
