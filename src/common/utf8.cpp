#include "common/utf8.hpp"

namespace quorvel {

std::size_t utf8_character_length(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned lead = p[0];
  if (lead < 0x80) return 1;
  // The allowed range of the first continuation byte rules out overlong
  // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
  std::size_t continuations = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a stray continuation byte, C0, C1 or F5..FF
  }
  if (bytes.size() - 1 < continuations) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i <= continuations; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return continuations + 1;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const std::size_t length = utf8_character_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

}  // namespace quorvel
