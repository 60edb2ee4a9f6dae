#pragma once

// Counts the allocations made through operator new on the calling thread,
// by any code in the process: linking allocation_count.cpp replaces the
// global operator new and delete.

#include <cstddef>

namespace quorvel::counting {

std::size_t allocations_on_this_thread() noexcept;

}  // namespace quorvel::counting
