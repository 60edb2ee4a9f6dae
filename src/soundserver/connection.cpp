#include "soundserver/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace quorvel::soundserver {

namespace {

// Set by the connect timer, on the mainloop thread, lock held.
struct ConnectTimer {
  const Connection* connection = nullptr;
  bool fired = false;
};

void on_connect_timeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) noexcept {
  auto* timer = static_cast<ConnectTimer*>(data);
  timer->fired = true;
  api->time_free(event);
  timer->connection->signal();
}

// Where the context tried to connect, as libpulse names it ("unix:/run/...").
std::string server_of(const Libpulse& pa, pa_context* context) {
  const char* server = pa.pa_context_get_server(context);
  return server != nullptr ? std::string(" at ") + server : std::string();
}

// The context's error as a failure. Nothing listening where libpulse looked
// (no socket, a stale one, no address) is no server; anything else came from
// a server that is there.
ConnectFailure failure_of(const Libpulse& pa, pa_context* context) {
  const int error = pa.pa_context_errno(context);
  if (error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_INVALIDSERVER) return {true, pa.pa_strerror(error)};
  return {false, "cannot connect to the sound server" + server_of(pa, context) + ": " + pa.pa_strerror(error)};
}

}  // namespace

std::variant<std::unique_ptr<Connection>, ConnectFailure> Connection::open(const char* client_name,
                                                                           std::chrono::milliseconds timeout,
                                                                           StateListener on_state_change, Loop loop) {
  const Libpulse* pa = libpulse();
  if (pa == nullptr) return ConnectFailure{true, libpulse_error()};
  auto connection = std::make_unique<Connection>(Passkey{}, *pa);
  Connection& c = *connection;
  c.owner_pid_ = getpid();
  c.on_state_change_ = std::move(on_state_change);
  if (loop == Loop::Thread) {
    c.mainloop_ = pa->pa_threaded_mainloop_new();
  } else {
    c.owner_loop_ = pa->pa_mainloop_new();
  }
  if (c.mainloop_ == nullptr && c.owner_loop_ == nullptr) return ConnectFailure{false, "cannot create a mainloop"};
  c.context_ = pa->pa_context_new(c.api(), client_name);
  if (c.context_ == nullptr) {
    // libpulse's only refusal here: it was used before this process forked.
    return ConnectFailure{true, "libpulse refuses a process forked after it was used; exec instead"};
  }
  pa->pa_context_set_state_callback(c.context_, &Connection::on_state, &c);
  // Never spawn a server: a library has no business starting one.
  if (pa->pa_context_connect(c.context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return failure_of(*pa, c.context_);
  }
  if (c.mainloop_ != nullptr) {
    if (pa->pa_threaded_mainloop_start(c.mainloop_) < 0) return ConnectFailure{false, "cannot start the mainloop thread"};
    c.mainloop_started_ = true;
  }

  Lock lock(c);
  ConnectTimer timer{&c, false};
  const auto deadline = pa->pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC;
  pa_time_event* event = pa->pa_context_rttime_new(c.context_, deadline, &on_connect_timeout, &timer);
  if (event == nullptr) return ConnectFailure{false, "cannot arm the connect timer"};
  pa_context_state_t state;
  while ((state = pa->pa_context_get_state(c.context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state) &&
         !timer.fired) {
    c.wait();
  }
  if (!timer.fired) c.api()->time_free(event);
  if (state == PA_CONTEXT_READY) return connection;
  if (timer.fired && PA_CONTEXT_IS_GOOD(state)) {
    // A socket that takes the connection but never answers: a server that
    // hangs, or something else listening there.
    return ConnectFailure{false, "cannot connect to the sound server" + server_of(*pa, c.context_) +
                                     ": no answer within " + std::to_string(timeout.count()) + " ms"};
  }
  return failure_of(*pa, c.context_);
}

Connection::~Connection() {
  // In a forked child the mainloop thread does not exist: stopping it would
  // wait forever and the parent's context is refused. Its memory is a copy;
  // leave it.
  if (forked()) return;
  if (mainloop_ != nullptr && pa_.pa_threaded_mainloop_in_thread(mainloop_)) {
    // A libpulse callback destroyed its own connection: the mainloop would
    // abort the process in stop() anyway; say why first.
    std::fputs("quorvel: internal error: sound-server connection destroyed on its own mainloop thread\n", stderr);
    std::abort();
  }
  if (context_ != nullptr) {
    Lock lock(*this);
    pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_.pa_context_disconnect(context_);
    pa_.pa_context_unref(context_);
  }
  if (mainloop_ != nullptr) {
    if (mainloop_started_) pa_.pa_threaded_mainloop_stop(mainloop_);
    pa_.pa_threaded_mainloop_free(mainloop_);
  }
  if (owner_loop_ != nullptr) pa_.pa_mainloop_free(owner_loop_);
}

bool Connection::forked() const noexcept { return owner_pid_ != 0 && owner_pid_ != getpid(); }

Connection::Lock::Lock(const Connection& connection) noexcept : connection_(connection) {
  if (connection_.mainloop_started_) connection_.pa_.pa_threaded_mainloop_lock(connection_.mainloop_);
}

Connection::Lock::~Lock() {
  if (connection_.mainloop_started_) connection_.pa_.pa_threaded_mainloop_unlock(connection_.mainloop_);
}

void Connection::wait() const noexcept {
  if (mainloop_ != nullptr) {
    pa_.pa_threaded_mainloop_wait(mainloop_);
  } else {
    iterate(-1);
  }
}

// Loop::Owner: whoever waits runs the callbacks itself and looks again after.
void Connection::signal() const noexcept {
  if (mainloop_ != nullptr) pa_.pa_threaded_mainloop_signal(mainloop_, 0);
}

void Connection::dispatch() const noexcept {
  while (iterate(0) > 0) {
  }
}

void Connection::wait_until(std::chrono::steady_clock::time_point deadline) const noexcept {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  iterate(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max())));
}

void Connection::wake() const noexcept { pa_.pa_mainloop_wakeup(owner_loop_); }

void Connection::interrupt() const noexcept {
  interrupted_.store(true);
  wake();
}

int Connection::iterate(int timeout_us) const noexcept {
  if (pa_.pa_mainloop_prepare(owner_loop_, timeout_us) < 0 || pa_.pa_mainloop_poll(owner_loop_) < 0) return -1;
  return pa_.pa_mainloop_dispatch(owner_loop_);
}

pa_mainloop_api* Connection::api() const noexcept {
  return mainloop_ != nullptr ? pa_.pa_threaded_mainloop_get_api(mainloop_) : pa_.pa_mainloop_get_api(owner_loop_);
}

bool Connection::good() const noexcept { return PA_CONTEXT_IS_GOOD(pa_.pa_context_get_state(context_)); }

void Connection::on_state(pa_context*, void* self) noexcept {
  auto* connection = static_cast<Connection*>(self);
  connection->signal();
  if (connection->on_state_change_) connection->on_state_change_();
}

}  // namespace quorvel::soundserver
