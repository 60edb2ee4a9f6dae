#include "dsp/voice_activity.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::dsp {

namespace {

constexpr double kFullScale = 32768.0 * 32768.0;
constexpr double kQuietestDb = -90.0;
// Speech stands this far above the noise floor, and above an absolute
// level under which nothing counts as anyone speaking.
constexpr double kAboveFloorDb = 10.0;
constexpr double kThresholdDb = -55.0;
// The floor falls at once to a quieter frame and climbs 1 dB a second, so
// that it follows rising noise but not a long sentence.
constexpr double kFloorRiseDb = 0.01;

}  // namespace

bool VoiceActivity::frame(double mean_square, double masking) noexcept {
  const double level = std::max(kQuietestDb, 10.0 * std::log10(mean_square / kFullScale + 1e-12));
  floor_db_ = level < floor_db_ ? level : floor_db_ + kFloorRiseDb;
  return level > std::max(floor_db_ + kAboveFloorDb, kThresholdDb) && mean_square > masking;
}

}  // namespace quorvel::dsp
