#pragma once

// The ordered list of handlers and the delivery to them: of events, and of
// live audio chunks.
//
// Registration never waits for a delivery and a delivery never waits for
// anything. Registration publishes a longer list; a delivery reads the list
// as it stands when the delivery begins and calls exactly those handlers,
// whatever is registered meanwhile. Handlers are never removed before the
// registry goes, and a published list is never changed below its length, so
// a delivery needs no lock and no reference count: two atomic loads.
//
// Why no reader/writer lock: a delivery that holds one while a handler calls
// `add` on another registry, whose delivery does the same the other way
// round, deadlocks; and a delivery that holds it while waiting for the
// Python interpreter lock starves a registration that holds that lock.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/live_audio.hpp"
#include "recorder/event.hpp"

namespace quorvel {

// A registered callable, for events or for live audio. Called on any
// thread, possibly on several at once, and destroyed on whichever thread
// releases the registry's owner last.
template <class Delivered>
class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;
  virtual void operator()(const Delivered& delivered) const = 0;
};

using EventHandler = Handler<Event>;
using AudioChunk = capture::LiveChunk;
using AudioHandler = Handler<AudioChunk>;

template <class Delivered>
class Registry {
 public:
  using Registered = Handler<Delivered>;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Destroys the handlers one by one in registration order.
  ~Registry();

  // Appends `handler`. Waits only for other registrations, never for a
  // delivery: every delivery that begins after `add` has returned reaches
  // the handler (nested ones included), deliveries in progress do not.
  // Throws (memory exhaustion) with the registry unchanged.
  void add(std::unique_ptr<Registered> handler);

  // Calls the handlers registered when it begins, in registration order, on
  // this thread. A handler's exception ends the delivery and propagates; it
  // leaves nothing locked or half-changed. Allocates nothing.
  void emit(const Delivered& delivered) const;

  // From now on no handler is called: deliveries in progress stop before
  // their next handler, later ones call nothing. Cannot be undone.
  void close() noexcept { closed_.store(true, std::memory_order_relaxed); }
  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }
  bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

 private:
  // `count_` is stored after the table holding that many handlers has been
  // published, and read before it: a delivery that sees a count finds at
  // least that many entries in whichever table it then loads.
  std::atomic<std::size_t> count_{0};
  std::atomic<Registered* const*> table_{nullptr};
  std::atomic<bool> closed_{false};

  std::mutex registering_;  // serialises add(); held for a few stores, never while a handler runs
  // Guarded by registering_. Every table ever published stays until the
  // registry goes, as a delivery may still be reading an older one; each is
  // twice the one before, so together they hold fewer than twice as many
  // entries as there are handlers.
  std::vector<std::unique_ptr<Registered*[]>> tables_;
  std::size_t capacity_ = 0;
  // Owns the handlers, in registration order. Guarded by registering_.
  std::vector<std::unique_ptr<Registered>> handlers_;
};

using HandlerRegistry = Registry<Event>;
using AudioRegistry = Registry<AudioChunk>;

}  // namespace quorvel
