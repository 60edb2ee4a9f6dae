#include "capture/timeline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <numbers>
#include <optional>
#include <utility>
#include <random>
#include <vector>

namespace quorvel::capture {
namespace {

using Micros = Timeline::Micros;

// The sound both devices hear, by true time: a 500 Hz tone switched on at
// every whole 10 s (the bursts whose positions are compared) for 8 s.
constexpr double kTone = 500;
constexpr double kAmplitude = 10000;
constexpr double kBurstEvery = 10;
constexpr double kBurstLength = 8;

double sound(double seconds) {
  const double into = std::fmod(seconds, kBurstEvery);
  return into < kBurstLength ? kAmplitude * std::sin(2 * std::numbers::pi * kTone * seconds) : 0;
}

// One side's hardware as the writer sees it: a device whose clock runs
// `drift` fast, that hands over fragments of 200 ms (of its own time) some
// latency after the last sample, with jitter, now and then a fragment held
// back and then delivered with the next ones (a burst), stalls (the device
// captures nothing for a while) and switches to another device.
class SimulatedSide {
 public:
  struct Device {
    double start;    // true seconds of its first sample
    double drift;    // 0.005: 0.5 % fast
  };
  struct Stall {
    double at, length;
  };

  SimulatedSide(std::uint32_t rate, Device device, std::vector<Stall> stalls, unsigned seed)
      : rate_(rate), device_(device), stalls_(std::move(stalls)), random_(seed) {
    next_ = device_.start;
  }

  // When the next fragment arrives; take() hands it over.
  std::optional<Micros> next_arrival() {
    if (pending_.empty()) make_fragment();
    return static_cast<Micros>(std::llround(pending_.front().arrival * 1e6));
  }
  std::vector<std::int16_t> take() {
    auto samples = std::move(pending_.front().samples);
    pending_.pop_front();
    return samples;
  }

 private:
  struct Fragment {
    double arrival;
    std::vector<std::int16_t> samples;
  };

  void make_fragment() {
    const std::size_t frames = rate_ / 5;
    const double period = 1.0 / (rate_ * (1 + device_.drift));
    for (Stall& stall : stalls_) {
      if (stall.length > 0 && next_ >= stall.at) {
        next_ += stall.length;
        stall.length = 0;
      }
    }
    Fragment fragment{0, std::vector<std::int16_t>(frames)};
    for (std::size_t i = 0; i < frames; ++i) {
      fragment.samples[i] = static_cast<std::int16_t>(std::lround(sound(next_ + static_cast<double>(i) * period)));
    }
    next_ += static_cast<double>(frames) * period;
    double arrival = next_ + 0.020 + std::uniform_real_distribution<double>(0, 0.008)(random_);
    if (std::uniform_int_distribution<int>(0, 150)(random_) == 0) arrival += 0.4;  // held back
    fragment.arrival = std::max(arrival, last_arrival_);
    last_arrival_ = fragment.arrival;
    pending_.push_back(std::move(fragment));
  }

  std::uint32_t rate_;
  Device device_;
  std::vector<Stall> stalls_;
  std::mt19937 random_;
  double next_ = 0;  // true time of the next sample
  double last_arrival_ = 0;
  std::deque<Fragment> pending_;
};

// A side whose fragments are all known in advance.
class ScriptedSide {
 public:
  void add(Micros arrival, std::vector<std::int16_t> samples) { pending_.push_back({arrival, std::move(samples)}); }
  std::optional<Micros> next_arrival() const {
    return pending_.empty() ? std::nullopt : std::optional<Micros>(pending_.front().first);
  }
  std::vector<std::int16_t> take() {
    auto samples = std::move(pending_.front().second);
    pending_.pop_front();
    return samples;
  }

 private:
  std::deque<std::pair<Micros, std::vector<std::int16_t>>> pending_;
};

// How the writer reads its streams: every delivery as it comes, or in
// passes (what piled up, read as a backlog, then each side's next delivery
// as it comes if it comes within a fragment and a bit, else the side is
// quiet; everything as it comes while a line is first fitted).
enum class Reading { AsItComes, InPasses };
constexpr Micros kFreshWait = 350'000;

// A stream of the timeline and the device behind it.
template <class Source>
struct Feed {
  Timeline::StreamId stream;
  Source* source;
};

template <class Source>
void read(Timeline& timeline, Reading how, Micros now, std::span<const Feed<Source>> feeds) {
  const bool in_passes = how == Reading::InPasses && !timeline.settling();
  for (const Feed<Source>& feed : feeds) {
    for (std::optional<Micros> at; (at = feed.source->next_arrival()) && *at <= now;) {
      if (in_passes) {
        timeline.deliver(feed.stream, now, feed.source->take(), Timeline::Read::Backlog);
      } else {
        timeline.deliver(feed.stream, *at, feed.source->take());
      }
    }
  }
  if (!in_passes) return;
  for (const Feed<Source>& feed : feeds) {
    const std::optional<Micros> at = feed.source->next_arrival();
    if (at && *at <= now + kFreshWait) {
      timeline.deliver(feed.stream, *at, feed.source->take());
    } else {
      timeline.quiet(feed.stream);
    }
  }
}

template <class Source>
void read(Timeline& timeline, Reading how, Micros now, Feed<Source> others, Feed<Source> self) {
  const std::array<Feed<Source>, 2> feeds{others, self};
  read<Source>(timeline, how, now, feeds);
}

// What a track of the files shows: where each burst begins (its first loud
// sample after a second of silence), and the tone's phase in 4 ms windows.
// A resampler that drops or repeats samples, or jumps, shows as a kink in
// the phase: its pace may change only smoothly.
class TrackScan {
 public:
  TrackScan(std::uint32_t rate, double start) : rate_(rate), start_(start) {}

  // Where one device hands over to another, two microphones' phases meet:
  // no kink counts there.
  void excuse(double from, double to) { excused_ = {from, to}; }

  void scan(std::span<const std::int16_t> samples) {
    for (std::int16_t sample : samples) {
      const double t = start_ + static_cast<double>(index_) / rate_;
      if (std::abs(sample) > kAmplitude / 3) {
        if (quiet_ >= rate_) onsets_.push_back(t);
        quiet_ = 0;
      } else if (std::abs(sample) < 100) {
        ++quiet_;
      }
      const double w = 2 * std::numbers::pi * kTone * static_cast<double>(index_) / rate_;
      in_phase_ += sample * std::cos(w);
      quadrature_ += sample * std::sin(w);
      ++index_;
      if (++in_window_ == kWindow) close_window();
    }
  }

  const std::vector<double>& onsets() const { return onsets_; }
  double worst_kink() const { return worst_kink_; }
  double worst_kink_at() const { return worst_kink_at_; }
  std::size_t windows_checked() const { return checked_; }
  std::uint64_t frames() const { return index_; }

 private:
  static constexpr std::size_t kWindow = 64;

  void close_window() {
    const double magnitude = std::hypot(in_phase_, quadrature_) * 2 / kWindow;
    const double phase = std::atan2(quadrature_, in_phase_);
    const bool toned = magnitude > 0.95 * kAmplitude;
    if (toned && toned_before_ >= 2) {
      const double step = std::remainder(phase - phase_before_, 2 * std::numbers::pi);
      const double at = start_ + static_cast<double>(index_) / rate_;
      const bool excused = at >= excused_.first && at < excused_.second;
      if (!excused && std::abs(step - step_before_) > worst_kink_) {
        worst_kink_ = std::abs(step - step_before_);
        worst_kink_at_ = at;
      }
      ++checked_;
      step_before_ = step;
    } else if (toned && toned_before_ == 1) {
      step_before_ = std::remainder(phase - phase_before_, 2 * std::numbers::pi);
    }
    toned_before_ = toned ? toned_before_ + 1 : 0;
    phase_before_ = phase;
    in_phase_ = quadrature_ = 0;
    in_window_ = 0;
  }

  std::uint32_t rate_;
  double start_;
  std::uint64_t index_ = 0;
  std::uint64_t quiet_ = 0;
  std::vector<double> onsets_;
  double in_phase_ = 0, quadrature_ = 0;
  std::size_t in_window_ = 0;
  int toned_before_ = 0;
  double phase_before_ = 0, step_before_ = 0, worst_kink_ = 0, worst_kink_at_ = 0;
  std::pair<double, double> excused_{};
  std::size_t checked_ = 0;
};

class TimelineTest : public ::testing::TestWithParam<Reading> {};

TEST_P(TimelineTest, AnHourOfDriftStallsBurstsAndASwitchStaysAlignedWithoutClicks) {
  // 8 kHz keeps the simulated hour quick; the timeline works in samples and
  // seconds alike at any rate.
  constexpr std::uint32_t kRate = 8000;
  constexpr double kHour = 3600;
  // A microphone 0.5 % fast, starting half a second after the output's
  // monitor, which itself runs 100 ppm fast; each stalls once (mid-burst,
  // at 1200.5 s and 2405.3 s); at 3000.2 s the app switches to another
  // microphone.
  SimulatedSide others(kRate, {0.0, 100e-6}, {{2405.3, 2.0}}, 1);
  SimulatedSide self(kRate, {0.5, 0.005}, {{1200.5, 1.0}}, 2);
  SimulatedSide next_self(kRate, {3000.5, -100e-6}, {}, 3);
  const double switch_at = 3000.2;
  bool switched = false;

  Timeline timeline(kRate);
  const Feed<SimulatedSide> others_feed{timeline.add(Side::Others), &others};
  Feed<SimulatedSide> self_feed{timeline.add(Side::Self), &self};
  std::optional<Feed<SimulatedSide>> old_self;
  std::optional<TrackScan> scan_others, scan_self;
  const double step = GetParam() == Reading::InPasses ? 0.5 : 0.2;
  for (double now = step; now <= kHour; now += step) {
    if (!switched && now >= switch_at) {
      // Another microphone, 100 ppm slow, whose audio begins 0.3 s later;
      // the old one records on until the new one has taken over.
      old_self = self_feed;
      self_feed = {timeline.add(Side::Self), &next_self};
      switched = true;
    }
    if (old_self && timeline.retired(old_self->stream)) old_self.reset();
    const auto at = static_cast<Micros>(std::llround(now * 1e6));
    read(timeline, GetParam(), at, others_feed, self_feed);
    if (old_self) read<SimulatedSide>(timeline, GetParam(), at, std::span(&*old_self, 1));
    const auto frames = timeline.produce(at);
    ASSERT_EQ(frames.others.size(), frames.self.size());
    if (frames.others.empty()) continue;
    if (!scan_others) {
      scan_others.emplace(kRate, static_cast<double>(*timeline.start()) / 1e6);
      scan_self.emplace(kRate, static_cast<double>(*timeline.start()) / 1e6);
      scan_self->excuse(switch_at, switch_at + 3);
    }
    scan_others->scan(frames.others);
    scan_self->scan(frames.self);
  }
  ASSERT_TRUE(scan_others);
  // The files run with true time, behind it by no more than the writer's hold.
  EXPECT_NEAR(static_cast<double>(scan_others->frames()) / kRate, kHour, 1.5);

  // Every burst that began while both sides were capturing, in both tracks,
  // at the same place: within 20 ms of each other (both lag true time by the
  // same latency, 20-28 ms here, which no recorder can see).
  auto outside_gaps = [&](double burst) {
    return !(burst >= 1200 && burst < 1202) && !(burst >= 2400 && burst < 2408);
  };
  std::size_t compared = 0;
  double worst = 0, first_offset = 0, last_offset = 0;
  for (double o : scan_others->onsets()) {
    const double burst = std::round(o / kBurstEvery) * kBurstEvery;
    // Sound coming back after a stall is no burst.
    if (burst < 10 || !outside_gaps(burst) || std::abs(o - burst) > 0.2) continue;
    const auto& onsets = scan_self->onsets();
    const auto match = std::find_if(onsets.begin(), onsets.end(), [&](double s) { return std::abs(s - o) < 1; });
    ASSERT_NE(match, onsets.end()) << "burst at " << burst << " s missing in self";
    const double offset = *match - o;
    if (compared == 0) first_offset = offset;
    last_offset = offset;
    worst = std::max(worst, std::abs(offset));
    EXPECT_LT(std::abs(offset), 0.020) << "burst at " << burst << " s";
    ++compared;
  }
  RecordProperty("offset_first_ms", std::to_string(first_offset * 1000));
  RecordProperty("offset_last_ms", std::to_string(last_offset * 1000));
  RecordProperty("offset_worst_ms", std::to_string(worst * 1000));
  EXPECT_GE(compared, 350u) << "bursts found in both tracks";

  // No clicks: the tone's phase bends smoothly everywhere it sounds.
  for (const TrackScan* scan : {&*scan_others, &*scan_self}) {
    EXPECT_GT(scan->windows_checked(), kRate * kHour / 64 / 2);
    // One sample dropped or repeated would kink it by 2 pi 500/8000 = 0.39.
    EXPECT_LT(scan->worst_kink(), 0.1) << "at " << scan->worst_kink_at() << " s";
  }
}

TEST_P(TimelineTest, AStallIsSilenceOfItsLengthAndALateStartIsSilenceInFront) {
  // Sample values count the moments (in samples since 0) they were captured at,
  // so where each lands tells whether it landed at its own moment.
  constexpr std::uint32_t kRate = 1000;
  Timeline timeline(kRate);
  auto fragment = [](std::int64_t first_moment) {
    std::vector<std::int16_t> samples(100);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(first_moment + 100 + i);
    return samples;
  };
  // Others from moment 0; self from moment 300, and it stalls between moments
  // 2000 and 2800. Each fragment arrives 10 ms after its last sample. Read in
  // passes, the pass at 2.5 s finds self quiet, and the one at 3 s finds the
  // stall's end in its backlog.
  ScriptedSide others_side, self_side;
  const Feed<ScriptedSide> others_feed{timeline.add(Side::Others), &others_side};
  const Feed<ScriptedSide> self_feed{timeline.add(Side::Self), &self_side};
  for (std::int64_t ms = 100; ms <= 6000; ms += 100) {
    others_side.add((ms + 10) * 1000, fragment(ms - 100));
    if (ms > 300 && (ms <= 2000 || ms > 2800)) self_side.add((ms + 10) * 1000, fragment(ms - 100));
  }
  std::vector<std::int16_t> others, self;
  const std::int64_t step = GetParam() == Reading::InPasses ? 500 : 100;
  for (std::int64_t ms = step; ms <= 6000; ms += step) {
    read(timeline, GetParam(), (ms + 10) * 1000, others_feed, self_feed);
    const auto frames = timeline.produce((ms + 10) * 1000);
    others.insert(others.end(), frames.others.begin(), frames.others.end());
    self.insert(self.end(), frames.self.begin(), frames.self.end());
  }
  const auto rest = timeline.finish();
  others.insert(others.end(), rest.others.begin(), rest.others.end());
  self.insert(self.end(), rest.self.begin(), rest.self.end());

  ASSERT_EQ(others.size(), self.size());
  ASSERT_GE(others.size(), 5900u);
  const std::int64_t start = others[0] - 100;  // the moment of the files' first frame
  EXPECT_EQ(start, 0);
  for (std::size_t i = 0; i < others.size(); ++i) {
    const std::int64_t moment = start + static_cast<std::int64_t>(i);
    ASSERT_EQ(others[i], moment + 100) << i;
    if (moment < 300 || (moment >= 2000 && moment < 2800)) {
      ASSERT_EQ(self[i], 0) << "moment " << moment;
    } else {
      ASSERT_EQ(self[i], moment + 100) << "moment " << moment;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readings, TimelineTest, ::testing::Values(Reading::AsItComes, Reading::InPasses),
                         [](const auto& info) { return info.param == Reading::AsItComes ? "AsItComes" : "InPasses"; });

TEST(MixTest, SumsAndSaturatesInsteadOfWrapping) {
  const std::vector<std::int16_t> a{30000, -30000, 100, -32768, 32767, 0};
  const std::vector<std::int16_t> b{10000, -10000, -50, 32767, 32767, -32768};
  std::vector<std::int16_t> out(a.size());
  mix_saturating(a, b, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32768, 50, -1, 32767, -32768}));
}

}  // namespace
}  // namespace quorvel::capture
