#include "allocation_count.hpp"

#include <cstdlib>
#include <new>

// In a file of its own, so that no caller sees through these and pairs an
// inlined malloc with a delete. Per thread: counting costs no atomic and
// other threads' allocations stay out of a count.
namespace {
thread_local std::size_t allocations = 0;
}  // namespace

std::size_t quorvel::counting::allocations_on_this_thread() noexcept { return allocations; }

void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
