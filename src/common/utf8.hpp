#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length in bytes (1 to 4) of the strictly valid character that `bytes`
// starts with; 0 when it starts with none (or is empty).
std::size_t utf8_character_length(std::string_view bytes) noexcept;

}  // namespace quorvel
