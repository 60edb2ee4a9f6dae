#include "recorder/handler_registry.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

template <class Delivered>
Registry<Delivered>::~Registry() {
  for (auto& handler : handlers_) handler.reset();
}

template <class Delivered>
void Registry<Delivered>::add(std::unique_ptr<Registered> handler) {
  std::lock_guard lock(registering_);
  const std::size_t count = handlers_.size();

  // Everything that can fail comes first, so a failure changes nothing.
  handlers_.reserve(count + 1);
  const std::size_t capacity = count < capacity_ ? capacity_ : std::max<std::size_t>(4, capacity_ * 2);
  std::unique_ptr<Registered*[]> grown;
  if (capacity != capacity_) {
    tables_.reserve(tables_.size() + 1);
    grown = std::make_unique_for_overwrite<Registered*[]>(capacity);
    std::copy_n(table_.load(std::memory_order_relaxed), count, grown.get());
  }

  Registered* const added = handler.get();
  handlers_.push_back(std::move(handler));
  if (grown) {
    grown[count] = added;
    capacity_ = capacity;
    table_.store(grown.get(), std::memory_order_release);
    tables_.push_back(std::move(grown));
  } else {
    // Past the published count: no delivery reads this entry yet.
    tables_.back()[count] = added;
  }
  count_.store(count + 1, std::memory_order_release);
}

template <class Delivered>
void Registry<Delivered>::emit(const Delivered& delivered) const {
  const std::size_t count = count_.load(std::memory_order_acquire);
  Registered* const* const table = table_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    if (closed_.load(std::memory_order_relaxed)) return;
    (*table[i])(delivered);
  }
}

template class Registry<Event>;
template class Registry<AudioChunk>;

}  // namespace quorvel
