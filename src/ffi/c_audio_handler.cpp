#include "ffi/c_audio_handler.hpp"

#include <cstddef>
#include <type_traits>

#include "ffi/fatal.hpp"

// The record is part of the ABI; a change here breaks every C program.
static_assert(sizeof(quorvel_audio) == 48);
static_assert(alignof(quorvel_audio) == 8);
static_assert(offsetof(quorvel_audio, sample_rate) == 0);
static_assert(offsetof(quorvel_audio, frames) == 4);
static_assert(offsetof(quorvel_audio, position) == 8);
static_assert(offsetof(quorvel_audio, missed) == 16);
static_assert(offsetof(quorvel_audio, others) == 24);
static_assert(offsetof(quorvel_audio, self) == 32);
static_assert(offsetof(quorvel_audio, last) == 40);
static_assert(std::is_standard_layout_v<quorvel_audio>);

namespace quorvel::ffi {

void CAudioHandler::operator()(const AudioChunk& chunk) const {
  const quorvel_audio record{
      chunk.sample_rate,
      static_cast<std::uint32_t>(chunk.others.size()),  // a chunk is at most a fifth of a second
      chunk.position,
      chunk.missed,
      chunk.others.data(),
      chunk.self.data(),
      chunk.last ? 1 : 0,
  };
  // As for events: nothing sensible can go on from a callback that did not
  // return, so an exception out of it ends the process, saying so.
  shield([&] { callback_(&record, user_data_); },
         [] { fatal_with_current_exception("exception thrown by a callback"); });
}

}  // namespace quorvel::ffi
