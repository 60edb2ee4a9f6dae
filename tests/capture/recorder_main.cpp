// Records from the sound server PULSE_SERVER names into the directory given,
// in FORMAT (default: wav), for SECONDS (default: until killed; 0 too), then
// stops and exits once the files are complete. The meeting app is the
// process PID running BINARY when given (each of its playback streams
// captured by itself), else unknown (the default sink's monitor). A separate
// process, so that tests can kill it mid-recording and the CPU benchmarks can
// measure it alone. --no-echo-removal leaves "self" as the microphone gave it.
//
//   quorvel_capture_recorder [--format=FORMAT] [--no-echo-removal] DIR [SECONDS [PID BINARY]]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture.hpp"

int main(int argc, char** argv) {
  using namespace quorvel::capture;
  Format format = Format::Wav;
  bool echo_removal = true;
  for (; argc > 1 && std::string_view(argv[1]).starts_with("--"); --argc, ++argv) {
    const std::string_view option(argv[1]);
    if (option == "--no-echo-removal") {
      echo_removal = false;
    } else if (const auto named = option.starts_with("--format=") ? format_named(option.substr(9)) : std::nullopt) {
      format = *named;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[1]);
      return 2;
    }
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: quorvel_capture_recorder [--format=wav|flac|opus] [--no-echo-removal] DIR [SECONDS [PID BINARY]]\n");
    return 2;
  }
  auto connected = Capture::connect();
  if (auto* failure = std::get_if<quorvel::soundserver::ConnectFailure>(&connected)) {
    std::fprintf(stderr, "no sound server: %s\n", failure->reason.c_str());
    return 1;
  }
  CaptureRequest request{argv[1], 16000, "Zoom", {}, {}, format, echo_removal};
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
