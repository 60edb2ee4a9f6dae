#pragma once

// The AudioHandler behind each quorvel_on_audio registration: it turns a
// chunk into a quorvel_audio record and calls the C function with it.

#include "quorvel.h"
#include "recorder/handler_registry.hpp"

namespace quorvel::ffi {

class CAudioHandler final : public AudioHandler {
 public:
  CAudioHandler(quorvel_audio_callback callback, void* user_data) noexcept
      : callback_(callback), user_data_(user_data) {}

  // The record points at the chunk's own samples: nothing is copied or
  // allocated. A forced unwind from the callback passes through; an
  // exception ends the process.
  void operator()(const AudioChunk& chunk) const override;

 private:
  quorvel_audio_callback callback_;
  void* user_data_;
};

}  // namespace quorvel::ffi
