#include "common/wait_hooks.hpp"

#include <atomic>

namespace quorvel {
namespace {

constinit std::atomic<const WaitHooks*> installed{nullptr};

}  // namespace

void set_wait_hooks(const WaitHooks* hooks) noexcept { installed.store(hooks, std::memory_order_release); }

AroundWait::AroundWait() noexcept : hooks_(installed.load(std::memory_order_acquire)) {
  if (hooks_ != nullptr) token_ = hooks_->before();
}

AroundWait::~AroundWait() noexcept(false) {
  if (hooks_ != nullptr) hooks_->after(token_);
}

}  // namespace quorvel
