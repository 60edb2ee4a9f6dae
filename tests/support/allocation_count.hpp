#pragma once

// Counts the allocations made through operator new, on the calling thread
// or in the whole process: linking allocation_count.cpp replaces the
// global operator new and delete.

#include <cstddef>

namespace quorvel::counting {

std::size_t allocations_on_this_thread() noexcept;
// By every thread of the process: for code that runs on threads of its own.
std::size_t allocations_in_process() noexcept;

}  // namespace quorvel::counting
