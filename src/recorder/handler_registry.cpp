#include "recorder/handler_registry.hpp"

#include <mutex>
#include <utility>

namespace quorvel {

// One delivery in progress on this thread, for one registry. Frames live on
// the stack of the outermost emit and form a list through `next`.
struct HandlerRegistry::Frame {
  explicit Frame(const HandlerRegistry* owner) noexcept : registry(owner), next(innermost) { innermost = this; }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { innermost = next; }

  static Frame* find(const HandlerRegistry* owner) noexcept {
    for (Frame* frame = innermost; frame != nullptr; frame = frame->next) {
      if (frame->registry == owner) return frame;
    }
    return nullptr;
  }

  const HandlerRegistry* registry;
  Frame* next;
  // Registrations made by handlers during this delivery; empty (and so never
  // allocated) in the normal case.
  std::vector<std::unique_ptr<EventHandler>> deferred;
  const RegistrationWait* deferred_wait = nullptr;

  // A plain pointer: nothing to construct or destroy per thread, so it is
  // safe on a worker thread that outlives main. Initial-exec: read at a fixed
  // offset from the thread pointer instead of through __tls_get_addr on every
  // emit, even inside libquorvel.so. A library loaded with dlopen (the Python
  // module) takes these 8 bytes from the static TLS space the loader keeps
  // spare for that.
  [[gnu::tls_model("initial-exec")]] static thread_local Frame* innermost;
};

[[gnu::tls_model("initial-exec")]] thread_local HandlerRegistry::Frame* HandlerRegistry::Frame::innermost = nullptr;

HandlerRegistry::~HandlerRegistry() {
  for (auto& handler : handlers_) handler.reset();
}

void HandlerRegistry::add(std::unique_ptr<EventHandler> handler, const RegistrationWait* wait) {
  if (Frame* frame = Frame::find(this)) {
    poison_.check();
    frame->deferred.push_back(std::move(handler));
    if (wait != nullptr) frame->deferred_wait = wait;
    return;
  }
  std::vector<std::unique_ptr<EventHandler>> one;
  one.push_back(std::move(handler));
  append(one, wait);
}

void HandlerRegistry::append(std::vector<std::unique_ptr<EventHandler>>& handlers, const RegistrationWait* wait) {
  auto apply = [&] {
    PoisonOnUnwind poison(poison_);  // runs before the caller's lock is released
    poison_.check();
    for (auto& handler : handlers) handlers_.push_back(std::move(handler));
  };
  {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() && wait == nullptr) lock.lock();
    if (lock.owns_lock()) {
      apply();
      return;
    }
  }
  // Deliveries on other threads hold the lock and may need what the caller
  // holds: give that up for the whole wait-and-append. `lock` is declared
  // after `released`, so the registry is free again before it is taken back;
  // reacquiring it with the registry held could deadlock against a delivery.
  struct Released {
    const RegistrationWait& wait;
    explicit Released(const RegistrationWait& w) : wait(w) { wait.release(); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() { wait.reacquire(); }
  } released(*wait);
  std::unique_lock lock(lock_);
  apply();
}

void HandlerRegistry::emit(const Event& event) {
  if (Frame::find(this) != nullptr) {
    // Nested: this thread's outer delivery holds the lock shared already.
    deliver(event);
    return;
  }
  // Registrations deferred by handlers are applied once the shared hold is
  // gone; if a handler's failure ends the delivery they go with it.
  Frame frame(this);
  {
    std::shared_lock hold(lock_);
    poison_.check();
    deliver(event);
  }
  if (!frame.deferred.empty()) append(frame.deferred, frame.deferred_wait);
}

void HandlerRegistry::deliver(const Event& event) const {
  for (const auto& handler : handlers_) (*handler)(event);
}

}  // namespace quorvel
