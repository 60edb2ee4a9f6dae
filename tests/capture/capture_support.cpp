#include "capture_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace quorvel::testing {

namespace fs = std::filesystem;

std::string find_track(const fs::path& dir, const std::string& track, const std::string& format) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("_" + track + "." + format)) return entry.path().string();
  }
  return "";
}

std::size_t count_files(const fs::path& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

bool wait_for_audio(const fs::path& dir, double seconds, std::uint32_t rate) {
  const auto wanted = static_cast<std::uintmax_t>(44 + seconds * rate * 2);
  return wait_until(
      [&] {
        const std::string others = find_track(dir, "others");
        std::error_code error;
        return !others.empty() && fs::file_size(others, error) >= wanted && !error;
      },
      std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 15000));
}

double tone_dbfs(const std::vector<std::int16_t>& samples, std::uint32_t rate, double hz) {
  // Goertzel: the power of one frequency bin, the strongest within 1.5 % of
  // `hz`: while the timeline closes a gap to its line it plays up to 1 %
  // fast or slow, which moves a tone out of a bin one second wide.
  const double n = static_cast<double>(samples.size());
  const double step = std::max(rate / n / 2, 0.5);
  double strongest = 1e-9;
  for (double f = hz * 0.985; f <= hz * 1.015; f += step) {
    const double k = 2 * std::cos(2 * std::numbers::pi * f / rate);
    double s1 = 0, s2 = 0;
    for (std::int16_t v : samples) {
      const double s0 = v + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    strongest = std::max(strongest, s1 * s1 + s2 * s2 - k * s1 * s2);
  }
  const double amplitude = 2 * std::sqrt(strongest) / n / 32768.0;
  return 20 * std::log10(amplitude);
}

long best_lag(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b, long max_lag, long start,
              long around, long window) {
  if (start < 0) start = static_cast<long>(a.size()) / 2 - window / 2;
  long best = around;
  double best_score = -1e300;
  for (long lag = around - max_lag; lag <= around + max_lag; ++lag) {
    if (start + lag < 0 || start + lag + window > static_cast<long>(b.size())) continue;
    double score = 0;
    for (long i = 0; i < window; ++i) score += double(a[start + i]) * double(b[start + lag + i]);
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace quorvel::testing
