#pragma once

// The ordered list of event handlers and the delivery of events to them.
//
// Delivery holds the list's reader/writer lock shared; registration holds it
// exclusively, so it waits for deliveries in progress on other threads. A
// thread that is already delivering for this registry (a handler called an
// operation that emits) delivers nested without touching the lock again: a
// waiting registration must never block it. The thread's deliveries are kept
// as a list of frames on its own stack, found through one thread_local
// pointer, so nesting costs no allocation.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/guarded.hpp"
#include "recorder/event.hpp"

namespace quorvel {

// A registered callable. Called on any thread, possibly on several at once,
// and destroyed on whichever thread releases the registry's owner last.
class EventHandler {
 public:
  EventHandler() = default;
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;
  virtual ~EventHandler() = default;
  virtual void operator()(const Event& event) const = 0;
};

// Something a registering thread holds that deliveries on other threads may
// need, such as an interpreter lock: released while the registration waits
// for those deliveries, and taken back once the registration is done.
class RegistrationWait {
 public:
  virtual void release() const = 0;
  virtual void reacquire() const = 0;

 protected:
  ~RegistrationWait() = default;
};

class HandlerRegistry {
 public:
  HandlerRegistry() = default;
  HandlerRegistry(const HandlerRegistry&) = delete;
  HandlerRegistry& operator=(const HandlerRegistry&) = delete;
  // Destroys the handlers one by one in registration order.
  ~HandlerRegistry();

  // Appends `handler`. From inside a delivery for this registry on the same
  // thread the lock is already held shared and cannot be taken exclusively,
  // so the registration is deferred: it is applied when this thread's
  // outermost delivery for this registry ends, and the event being delivered
  // does not reach it. `wait`, when given, is released while blocking.
  void add(std::unique_ptr<EventHandler> handler, const RegistrationWait* wait = nullptr);

  // Calls every handler in registration order on this thread. A handler's
  // exception ends the delivery and propagates, without poisoning the lock.
  void emit(const Event& event);

 private:
  struct Frame;
  void deliver(const Event& event) const;
  void append(std::vector<std::unique_ptr<EventHandler>>& handlers, const RegistrationWait* wait);

  std::shared_mutex lock_;  // guards handlers_: shared while delivering, exclusive while appending
  PoisonMark poison_{"handler registry"};
  std::vector<std::unique_ptr<EventHandler>> handlers_;
};

}  // namespace quorvel
