#pragma once

#include <string>

namespace quorvel::soundserver {

// Why no connection to the sound server could be made.
struct ConnectFailure {
  // True when there is no server to talk to: libpulse is missing, nothing
  // listens where it looks, or this process may not use it (a forked child).
  // The library then behaves as on a desktop without sound. False when a
  // server is there and refused the client (access denied, a protocol
  // error) or did not answer in time: `reason` says which.
  bool no_server = false;
  std::string reason;
};

}  // namespace quorvel::soundserver
