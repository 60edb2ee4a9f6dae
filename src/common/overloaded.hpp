#pragma once

namespace quorvel {

// One visitor from several lambdas, for std::visit over an event's fields.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17, used for the fuzz build).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace quorvel
