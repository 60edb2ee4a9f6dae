#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// In a file of its own, so that no caller sees through these and pairs an
// inlined malloc with a delete. Per thread, so that other threads'
// allocations stay out of a count; the process-wide total beside it.
namespace {
thread_local std::size_t allocations = 0;
std::atomic<std::size_t> process_allocations{0};
}  // namespace

std::size_t quorvel::counting::allocations_on_this_thread() noexcept { return allocations; }
std::size_t quorvel::counting::allocations_in_process() noexcept {
  return process_allocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) {
  ++allocations;
  process_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
