#include "recorder/delivery_gate.hpp"

namespace quorvel {
namespace {

// The passes this thread holds, innermost first, linked through their own
// storage: nothing to construct or destroy per thread.
thread_local DeliveryGate::Pass* innermost = nullptr;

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
