#include "common/utf8.hpp"

#include <cstddef>

namespace quorvel {

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    const unsigned lead = *p++;
    if (lead < 0x80) continue;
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
      return false;  // a stray continuation byte, C0, C1 or F5..FF
    }
    if (static_cast<std::size_t>(end - p) < continuations) return false;
    if (*p < low || *p > high) return false;
    for (std::size_t i = 1; i < continuations; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += continuations;
  }
  return true;
}

}  // namespace quorvel
