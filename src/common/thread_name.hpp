#pragma once

#include <sys/prctl.h>

namespace quorvel {

// Names the calling thread as debuggers, top and /proc show it, so that the
// library's threads stand apart from the program's. The kernel keeps 15
// characters.
inline void name_this_thread(const char* name) noexcept { static_cast<void>(::prctl(PR_SET_NAME, name, 0, 0, 0)); }

}  // namespace quorvel
