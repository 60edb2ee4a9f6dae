#include "capture/timeline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <tuple>
#include <numbers>
#include <ostream>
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

// How a side's fragments come, past their jitter: every other one
// `alternate` later, and the latency growing by `creep` over the first
// `creep_seconds` (as a per-stream monitor on PipeWire was seen to deliver).
struct Fragments {
  double seconds = 0.2;
  double alternate = 0;
  double creep = 0;
  double creep_seconds = 1;
};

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

  SimulatedSide(std::uint32_t rate, Device device, std::vector<Stall> stalls, unsigned seed, Fragments fragments = {})
      : rate_(rate), device_(device), stalls_(std::move(stalls)), fragments_(fragments), random_(seed) {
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
    const auto frames = static_cast<std::size_t>(std::lround(rate_ * fragments_.seconds));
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
    double arrival = next_ + 0.020 + std::uniform_real_distribution<double>(0, 0.008)(random_) +
                     fragments_.creep * std::min(1.0, (next_ - device_.start) / fragments_.creep_seconds) +
                     (++made_ % 2 == 0 ? fragments_.alternate : 0.0);
    if (std::uniform_int_distribution<int>(0, 150)(random_) == 0) arrival += 0.4;  // held back
    fragment.arrival = std::max(arrival, last_arrival_);
    last_arrival_ = fragment.arrival;
    pending_.push_back(std::move(fragment));
  }

  std::uint32_t rate_;
  Device device_;
  std::vector<Stall> stalls_;
  Fragments fragments_;
  std::mt19937 random_;
  std::uint64_t made_ = 0;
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

// Two devices of one server share its clock, while their deliveries'
// unevenness differs: the sides must keep still against each other, to the
// sample, for as long as the recording runs (an echo canceller between them
// loses what it learnt at every move). Fitted apart, each line's slope
// carries its own edge's noise, and the sides wander by milliseconds. A
// latency that grows for seconds is no clock either: read as one, it moved
// "others" against "self" by 40 samples a second. (Once the readings from
// before it grew have left the line's minute, the grown latency is taken as
// the stream's: the creeping case is judged over that minute.)
struct OneClockCase {
  const char* name;
  Fragments others;
  double seconds;
};

void PrintTo(const OneClockCase& c, std::ostream* os) { *os << c.name; }

class OneClockTest : public ::testing::TestWithParam<std::tuple<OneClockCase, Reading>> {};

TEST_P(OneClockTest, StreamsOnOneClockKeepStillAgainstEachOther) {
  const auto& [test, how] = GetParam();
  constexpr std::uint32_t kRate = 8000;
  SimulatedSide others(kRate, {0.0, 40e-6}, {}, 11, test.others);
  SimulatedSide self(kRate, {0.3, 40e-6}, {}, 12);
  Timeline timeline(kRate);
  const Feed<SimulatedSide> others_feed{timeline.add(Side::Others), &others};
  const Feed<SimulatedSide> self_feed{timeline.add(Side::Self), &self};
  std::optional<TrackScan> scan_others, scan_self;
  const double step = how == Reading::InPasses ? 0.5 : 0.2;
  for (double now = step; now <= test.seconds; now += step) {
    const auto at = static_cast<Micros>(std::llround(now * 1e6));
    read(timeline, how, at, others_feed, self_feed);
    const auto frames = timeline.produce(at);
    if (frames.others.empty()) continue;
    if (!scan_others) {
      scan_others.emplace(kRate, static_cast<double>(*timeline.start()) / 1e6);
      scan_self.emplace(kRate, static_cast<double>(*timeline.start()) / 1e6);
    }
    scan_others->scan(frames.others);
    scan_self->scan(frames.self);
  }
  ASSERT_TRUE(scan_others);
  const auto& a = scan_others->onsets();
  const auto& b = scan_self->onsets();
  // A burst at the very end may be in one track only.
  const std::size_t both = std::min(a.size(), b.size());
  ASSERT_LE(std::max(a.size(), b.size()) - both, 1u);
  ASSERT_GE(both, static_cast<std::size_t>(test.seconds / kBurstEvery) - 2);
  double lowest = 1, highest = -1;
  for (std::size_t i = 1; i < both; ++i) {
    lowest = std::min(lowest, b[i] - a[i]);
    highest = std::max(highest, b[i] - a[i]);
  }
  RecordProperty("offset_spread_samples", std::to_string((highest - lowest) * kRate));
  // An onset is found to the sample: a sample either way is the threshold's.
  EXPECT_LE((highest - lowest) * kRate, 2.0) << "from " << lowest * 1e3 << " to " << highest * 1e3 << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, OneClockTest,
    ::testing::Combine(
        ::testing::Values(OneClockCase{"Jittered", {}, 600},
                          OneClockCase{"CreepingLatency",
                                       {.seconds = 0.25, .alternate = 0.065, .creep = 0.017, .creep_seconds = 13}, 58}),
        ::testing::Values(Reading::AsItComes, Reading::InPasses)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Reading::AsItComes ? "_AsItComes" : "_InPasses");
    });

TEST_P(TimelineTest, AStallIsSilenceOfItsLengthAndALateStartIsSilenceInFront) {
  // Sample values count the moments (in samples since 0) they were captured at,
  // so where each lands tells whether it landed at its own moment.
  constexpr std::uint32_t kRate = 1000;
  auto fragment = [](std::int64_t first_moment) {
    std::vector<std::int16_t> samples(100);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(first_moment + 100 + i);
    return samples;
  };
  // Others from moment 0; self from moment 300, and it stalls from moment
  // 2000. Each fragment arrives 10 ms after its last sample. Read in passes,
  // the pass at 2.5 s finds self quiet; the short stall's end is in the
  // backlog of the pass at 3 s, while the long one has kept self quiet for
  // longer than the files wait for it. After the stall, the fragment that
  // each pass would read as it comes arrives 60 ms after its last sample:
  // the new line must still lie under the 10 ms ones, as the first one does.
  for (const std::int64_t stall_end : {2800, 3300}) {
    SCOPED_TRACE(stall_end);
    Timeline timeline(kRate);
    ScriptedSide others_side, self_side;
    const Feed<ScriptedSide> others_feed{timeline.add(Side::Others), &others_side};
    const Feed<ScriptedSide> self_feed{timeline.add(Side::Self), &self_side};
    for (std::int64_t ms = 100; ms <= 6000; ms += 100) {
      others_side.add((ms + 10) * 1000, fragment(ms - 100));
      const std::int64_t late = ms > stall_end && ms < 6000 && ms % 500 == 0 ? 50 : 0;
      if (ms > 300 && (ms <= 2000 || ms > stall_end)) self_side.add((ms + 10 + late) * 1000, fragment(ms - 100));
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
      if (moment < 300 || (moment >= 2000 && moment < stall_end)) {
        ASSERT_EQ(self[i], 0) << "moment " << moment;
      } else {
        ASSERT_EQ(self[i], moment + 100) << "moment " << moment;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readings, TimelineTest, ::testing::Values(Reading::AsItComes, Reading::InPasses),
                         [](const auto& info) { return info.param == Reading::AsItComes ? "AsItComes" : "InPasses"; });

// Samples that carry their own index. Each device's samples go up and down
// a triangle of kRamp steps in a band of its own, so a track tells which
// device each of its frames came from and, with the moment it plays at,
// which sample of that device it was.
constexpr int kRamp = 9000;
constexpr int kBandWidth = 10000;
constexpr int kLowest = 1000;

std::int16_t indexed(int band, std::uint64_t n) {
  const auto m = static_cast<int>(n % (2 * kRamp));
  return static_cast<std::int16_t>(kLowest + band * kBandWidth + (m < kRamp ? m : 2 * kRamp - m));
}

// One microphone or output, by true time: its clock may run fast, it may
// stall (capture nothing for a while), and its n-th sample is indexed(band, n).
struct IndexedDevice {
  int band = 0;
  double start = 0;  // true seconds of its first sample
  double drift = 0;
  std::vector<std::pair<double, double>> stalls{};  // at, length

  double period(std::uint32_t rate) const { return 1.0 / (rate * (1 + drift)); }
  double time_of(std::uint64_t n, std::uint32_t rate) const {
    double t = start + static_cast<double>(n) * period(rate);
    for (const auto& [at, length] : stalls) {
      if (t >= at) t += length;
    }
    return t;
  }
  // The sample captured at `t`, or none during a stall.
  std::optional<double> index_at(double t, std::uint32_t rate) const {
    double captured = t - start;
    for (const auto& [at, length] : stalls) {
      if (t >= at + length) captured -= length;
      else if (t >= at) return std::nullopt;
    }
    return captured / period(rate);
  }
};

// How a stream's audio reaches the writer: fragments of 100 ms, each some
// latency after its last sample was captured, in order.
struct Delivery {
  double latency = 0.03;
  std::optional<std::pair<double, double>> latency_step{};  // from then on, this latency
  std::optional<double> early_at{};                       // one fragment then comes with no latency
  double first_held_until = 0;                             // nothing arrives before (a slow first second)
};

class IndexedStream {
 public:
  IndexedStream(std::uint32_t rate, IndexedDevice device, Delivery delivery, double opened)
      : rate_(rate), device_(std::move(device)), delivery_(delivery) {
    while (device_.time_of(next_, rate_) < opened) ++next_;
  }
  std::optional<Micros> next_arrival() {
    if (!pending_) make_fragment();
    return static_cast<Micros>(std::llround(pending_->first * 1e6));
  }
  std::vector<std::int16_t> take() {
    auto samples = std::move(pending_->second);
    pending_.reset();
    return samples;
  }
  std::uint64_t delivered() const { return next_ - (pending_ ? pending_->second.size() : 0); }
  const IndexedDevice& device() const { return device_; }

 private:
  void make_fragment() {
    std::vector<std::int16_t> samples(rate_ / 10);
    for (std::int16_t& sample : samples) sample = indexed(device_.band, next_++);
    const double captured = device_.time_of(next_ - 1, rate_);
    double latency = delivery_.latency;
    if (delivery_.latency_step && captured >= delivery_.latency_step->first) latency = delivery_.latency_step->second;
    if (delivery_.early_at && !early_done_ && captured >= *delivery_.early_at) {
      latency = 0;
      early_done_ = true;
    }
    const double arrival = std::max({captured + latency, delivery_.first_held_until, last_arrival_});
    last_arrival_ = arrival;
    pending_.emplace(arrival, std::move(samples));
  }

  std::uint32_t rate_;
  IndexedDevice device_;
  Delivery delivery_;
  std::uint64_t next_ = 0;
  double last_arrival_ = 0;
  bool early_done_ = false;
  std::optional<std::pair<double, std::vector<std::int16_t>>> pending_;
};

struct IndexCase {
  const char* name;
  IndexedDevice others;
  Delivery others_delivery;
  IndexedDevice self;
  Delivery self_delivery;
  // The app's microphone: at each moment, to the device of this band
  // (band 1 another microphone, band 0 back to the first).
  std::vector<std::pair<double, int>> switches;
  double stall_silence;  // seconds of silence a stall leaves, in all
  double seconds = 60;
};

void PrintTo(const IndexCase& test, std::ostream* os) { *os << test.name; }

// A track decoded: at each frame, the band and index of the sample it plays,
// if any. The index is the one of that band's device whose moment lies
// nearest to where the frame plays; a frame off by half a ramp or more
// decodes as a jump.
struct Decoded {
  int band;
  double index;
};
std::optional<Decoded> decode(std::int16_t value, double expected) {
  if (value == 0) return std::nullopt;
  const int band = (value - kLowest) / kBandWidth;
  const double up = value - kLowest - band * kBandWidth;
  double best = 0, distance = std::numeric_limits<double>::infinity();
  const double cycle = std::floor(expected / (2 * kRamp));
  for (double k = cycle - 1; k <= cycle + 1; ++k) {
    for (double candidate : {k * 2 * kRamp + up, k * 2 * kRamp + 2 * kRamp - up}) {
      if (std::abs(candidate - expected) < distance) {
        distance = std::abs(candidate - expected);
        best = candidate;
      }
    }
  }
  return Decoded{band, best};
}

class TimelineIndexTest : public ::testing::TestWithParam<std::tuple<IndexCase, Reading>> {};

TEST_P(TimelineIndexTest, EverySampleIsReadOnceInOrderAndMemoryStaysBounded) {
  const auto& [test, how] = GetParam();
  constexpr std::uint32_t kRate = 8000;
  Timeline timeline(kRate);
  std::vector<IndexedDevice> microphones{test.self, test.self};
  microphones[1].band = 1;

  struct Open {
    Timeline::StreamId id;
    IndexedStream source;
    int band;
  };
  std::deque<Open> others, self;
  others.push_back({timeline.add(Side::Others), IndexedStream(kRate, test.others, test.others_delivery, 0), 0});
  self.push_back({timeline.add(Side::Self), IndexedStream(kRate, test.self, test.self_delivery, 0), 0});
  std::size_t next_switch = 0;
  std::vector<std::int16_t> track_others, track_self;
  std::size_t most_held = 0;
  // What each side's streams delivered, to the last sample.
  std::vector<std::pair<int, std::uint64_t>> last_delivered;

  auto deliver = [&](std::deque<Open>& open, Micros now) {
    std::vector<Feed<IndexedStream>> feeds;
    for (Open& stream : open) feeds.push_back({stream.id, &stream.source});
    read<IndexedStream>(timeline, how, now, feeds);
  };
  const double step = how == Reading::InPasses ? 0.5 : 0.1;
  for (double now = step; now <= test.seconds + 1e-9; now += step) {
    // The writer: a switch opens the new microphone before it lets go of the
    // old one, and a switch back to the one still recording drops the new one.
    while (next_switch < test.switches.size() && test.switches[next_switch].first <= now) {
      const int band = test.switches[next_switch++].second;
      if (self.size() == 2 && self.front().band == band) {
        timeline.remove(self.back().id);
        self.pop_back();
        continue;
      }
      if (self.size() == 2) {
        timeline.remove(self.back().id);
        self.pop_back();
      }
      self.push_back({timeline.add(Side::Self), IndexedStream(kRate, microphones[band], test.self_delivery, now), band});
    }
    const auto at = static_cast<Micros>(std::llround(now * 1e6));
    deliver(others, at);
    deliver(self, at);
    while (self.size() == 2 && timeline.retired(self.front().id)) self.pop_front();
    const auto frames = timeline.produce(at);
    ASSERT_EQ(frames.others.size(), frames.self.size());
    track_others.insert(track_others.end(), frames.others.begin(), frames.others.end());
    track_self.insert(track_self.end(), frames.self.begin(), frames.self.end());
    if (now > 5) most_held = std::max(most_held, timeline.samples_held());
  }
  const auto rest = timeline.finish();
  track_others.insert(track_others.end(), rest.others.begin(), rest.others.end());
  track_self.insert(track_self.end(), rest.self.begin(), rest.self.end());
  ASSERT_TRUE(timeline.start());
  ASSERT_EQ(track_others.size(), track_self.size());

  // Memory: seconds, not the meeting.
  EXPECT_LT(most_held, 4 * kRate) << "samples held at most";

  const double start = static_cast<double>(*timeline.start()) / 1e6;
  auto check = [&](const std::vector<std::int16_t>& track, const std::vector<IndexedDevice>& devices,
                   const IndexedStream& last, double latency, const char* side) {
    SCOPED_TRACE(side);
    std::optional<Decoded> before;
    std::size_t silent = 0, pending_silence = 0;
    bool begun = false;
    for (std::size_t i = 0; i < track.size(); ++i) {
      const double t = start + static_cast<double>(i) / kRate;
      const int band = track[i] == 0 ? -1 : (track[i] - kLowest) / kBandWidth;
      if (band < 0) {
        if (begun) ++pending_silence;
        continue;
      }
      ASSERT_LT(static_cast<std::size_t>(band), devices.size()) << "frame " << i;
      const auto expected = devices[static_cast<std::size_t>(band)].index_at(t - latency, kRate);
      // Decoded against the sample before it where that is of the same
      // device, else against where the frame plays.
      const bool same = before && before->band == band;
      const auto now = decode(track[i], same ? before->index + 1 : expected.value_or(0));
      if (!begun) {
        EXPECT_NEAR(now->index, 0, 2) << "the first sample comes first";
        begun = true;
      }
      if (same) {
        // Silence between two runs of one device is a stall: nothing of
        // its audio is missing on either side of it.
        const double delta = now->index - before->index;
        ASSERT_GE(delta, -0.5) << "repeated at " << t << " s";
        ASSERT_LE(delta, 2.5) << "skipped at " << t << " s (" << pending_silence << " frames of silence before)";
      }
      // By the end, every side plays its samples at their moments.
      if (t > test.seconds - 10 && expected) {
        ASSERT_NEAR(now->index, *expected, 0.03 * kRate) << "misplaced at " << t << " s";
      }
      silent += pending_silence;
      pending_silence = 0;
      before = now;
    }
    ASSERT_TRUE(before);
    EXPECT_LE(static_cast<double>(silent) / kRate, test.stall_silence + 0.06) << "silence within the track";
    EXPECT_NEAR(before->index, static_cast<double>(last.delivered() - 1), 2.5) << "the last sample comes last";
  };
  // Where the line settles: under the lowest arrivals since the last change.
  // The early delivery comes with the one before it, a fragment early; read
  // from a backlog, it tells nothing of when it came.
  auto final_latency = [&](const Delivery& delivery) {
    if (delivery.early_at && how == Reading::AsItComes) return delivery.latency - 0.1;
    return delivery.latency_step ? delivery.latency_step->second : delivery.latency;
  };
  check(track_others, {test.others}, others.back().source, final_latency(test.others_delivery), "others");
  check(track_self, microphones, self.back().source, final_latency(test.self_delivery), "self");
}

const IndexedDevice kDevice{0, 0.0, 0.0};

INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineIndexTest,
    ::testing::Combine(
        ::testing::Values(
            IndexCase{"Steady", kDevice, {}, kDevice, {}, {}, 0},
            IndexCase{"LatencyStepDown", kDevice, {.latency = 0.25, .latency_step = {{20.0, 0.05}}}, kDevice, {}, {}, 0},
            IndexCase{"LatencyStepUp", kDevice, {.latency = 0.05, .latency_step = {{20.0, 0.25}}}, kDevice, {}, {}, 0.2},
            IndexCase{"OneEarlyDelivery", kDevice, {.latency = 0.2, .early_at = 20.0}, kDevice, {}, {}, 0.2},
            IndexCase{"SlowFirstSecond", kDevice, {.first_held_until = 1.5}, kDevice, {}, {}, 0},
            IndexCase{"TwoSwitches0_3s", kDevice, {}, kDevice, {}, {{10.0, 1}, {10.3, 0}}, 0},
            IndexCase{"TwoSwitches0_5s", kDevice, {}, kDevice, {}, {{10.0, 1}, {10.5, 0}}, 0},
            IndexCase{"TwoSwitches0_9s", kDevice, {}, kDevice, {}, {{10.0, 1}, {10.9, 0}}, 0},
            IndexCase{"TwoSwitches1_5s", kDevice, {}, kDevice, {}, {{10.0, 1}, {11.5, 0}}, 0},
            IndexCase{"Stall", kDevice, {}, IndexedDevice{0, 0.0, 0.0, {{15.0, 2.0}}}, {}, {}, 2.0},
            IndexCase{"Drift", IndexedDevice{0, 0.0, -100e-6}, {}, IndexedDevice{0, 0.0, 0.005}, {}, {}, 0, 120}),
        ::testing::Values(Reading::AsItComes, Reading::InPasses)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Reading::AsItComes ? "_AsItComes" : "_InPasses");
    });

TEST(MixTest, SumsAndSaturatesInsteadOfWrapping) {
  const std::vector<std::int16_t> a{30000, -30000, 100, -32768, 32767, 0};
  const std::vector<std::int16_t> b{10000, -10000, -50, 32767, 32767, -32768};
  std::vector<std::int16_t> out(a.size());
  mix_saturating(a, b, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32768, 50, -1, 32767, -32768}));
}

}  // namespace
}  // namespace quorvel::capture
