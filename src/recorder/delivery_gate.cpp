#include "recorder/delivery_gate.hpp"

namespace quorvel {
namespace {

// The passes this thread holds, innermost first, linked through their own
// storage: nothing to construct or destroy per thread. Initial-exec: read at
// a fixed offset from the thread pointer, not through __tls_get_addr, on every
// delivery. A binary loaded with dlopen (the Python module always) then takes
// its whole TLS block from the static TLS space glibc keeps spare for all such
// modules (512 bytes by default). That block is a few bytes (16 in the module
// and in libquorvel.so), and a test keeps it small.
[[gnu::tls_model("initial-exec")]] thread_local DeliveryGate::Pass* innermost = nullptr;

}  // namespace

// The increment comes before the look at `closed_`, and close() stores
// `closed_` before it counts: one of the two always sees the other.
DeliveryGate::Pass::Pass(DeliveryGate& gate) noexcept : gate_(gate), next_(innermost) {
  gate_.holders_.fetch_add(1);
  admitted_ = !gate_.closed_.load();
  innermost = this;
}

DeliveryGate::Pass::~Pass() {
  innermost = next_;
  gate_.leave();
}

void DeliveryGate::leave() noexcept {
  holders_.fetch_sub(1);
  if (closed_.load()) holders_.notify_all();
}

void DeliveryGate::close() noexcept {
  closed_.store(true);
  int own = 0;
  for (const Pass* pass = innermost; pass != nullptr; pass = pass->next_) own += &pass->gate_ == this;
  for (int held = holders_.load(); held > own; held = holders_.load()) holders_.wait(held);
}

}  // namespace quorvel
