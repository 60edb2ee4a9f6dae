// Records from the sound server PULSE_SERVER names into the directory given,
// in FORMAT (default: wav), for SECONDS (default: until killed; 0 too), then
// stops and exits once the files are complete. The meeting app is the
// process PID running BINARY when given (each of its playback streams
// captured by itself), else unknown (the default sink's monitor). A separate
// process, so that tests can kill it mid-recording and the CPU benchmarks can
// measure it alone.
//
//   quorvel_capture_recorder [--format=FORMAT] DIR [SECONDS [PID BINARY]]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture.hpp"

int main(int argc, char** argv) {
  using namespace quorvel::capture;
  Format format = Format::Wav;
  if (argc > 1 && std::string_view(argv[1]).starts_with("--format=")) {
    const auto named = format_named(std::string_view(argv[1]).substr(9));
    if (!named) {
      std::fprintf(stderr, "unknown format: %s\n", argv[1] + 9);
      return 2;
    }
    format = *named;
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvel_capture_recorder [--format=wav|flac|opus] DIR [SECONDS [PID BINARY]]\n");
    return 2;
  }
  auto connected = Capture::connect();
  if (auto* failure = std::get_if<quorvel::soundserver::ConnectFailure>(&connected)) {
    std::fprintf(stderr, "no sound server: %s\n", failure->reason.c_str());
    return 1;
  }
  CaptureRequest request{argv[1], 16000, "Zoom", {}, {}, format};
  if (argc > 4) {
    request.owner.pid = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    request.owner.binary = argv[4];
  }
  const StopHandle stop = std::get<Capture>(std::move(connected)).start(std::move(request), [](Notice notice) {
    if (std::holds_alternative<notices::Ready>(notice)) std::_Exit(0);
    if (auto* failed = std::get_if<notices::Failed>(&notice)) std::fprintf(stderr, "%s\n", failed->reason.c_str());
  });
  if (argc > 2 && std::strtod(argv[2], nullptr) > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(argv[2], nullptr)));
    stop.stop(Side::Others);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
