#pragma once

// What a quorvel_handle* points to: one share of a Recorder, and the one
// handler of that Recorder that holds the handle's C callbacks, registered
// with the first callback.

#include <atomic>
#include <memory>

#include "ffi/c_handler.hpp"
#include "quorvel.h"
#include "recorder/recorder.hpp"

struct quorvel_handle {
  std::shared_ptr<quorvel::Recorder> recorder;
  // Null until the first quorvel_on; then owned by the Recorder's handler
  // registry, so it lives as long as the share above and longer.
  std::atomic<quorvel::ffi::CCallbacks*> callbacks{nullptr};
};
