#include "capture/timeline.hpp"

#include "dsp/interpolator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace quorvel::capture {
namespace {

using Micros = Timeline::Micros;

// The lines' slopes (the devices' real periods) are fitted to their lower
// edges once some stream's readings span this much: over shorter spans the
// edge's own unevenness (PipeWire delivers in a sawtooth of 30-80 ms) would
// read as a clock off by 1 %. Before that, each segment keeps the period it
// began with. A stream's slope is measured once its own readings span
// kMeasureSpanSeconds, so that streams started a few seconds apart take
// their slopes in the same pass, and keep still against each other.
constexpr double kFitSpanSeconds = 15;
constexpr double kMeasureSpanSeconds = 12;
// No clock is this far off; a fit beyond it is read as noise.
constexpr double kMaxDrift = 0.02;
// Streams of one server mostly run on one clock, and then their fitted
// slopes differ only by the unevenness of their edges: up to some 60 ppm
// over kFitSpanSeconds here. Followed apart, they would move "self" against
// "others" by a sample or more a second, and the echo between the two would
// never hold still. So slopes this close are read as one clock (their mean);
// a smaller real difference is left to the dead band (see below).
constexpr double kOneClock = 0.0002;
// A slope that agrees with no other stream's is a clock of its own only
// once its readings span this much and both halves of its edge agree on it
// to within kOneClock. Over less, a latency that grows for seconds (seen on
// PipeWire: a stream's arrivals 17 ms later over 13 s) reads as a clock
// 1,000-3,000 ppm off, and following it moved that stream against the rest
// by tens of samples a second. Until then the stream keeps the slope it
// has, or had on this device, and the dead band follows a real difference.
constexpr double kOwnClockSeconds = 45;
// The read position's loop: it closes a gap to its line in about kLoop
// seconds, never changing the pace by more than kMaxCorrection (1 % is a
// sixth of a semitone, and only while a gap closes).
constexpr double kLoopSeconds = 1;
constexpr double kMaxCorrection = 0.01;
// ... and changing it by at most this much per block, so that a step in the
// line (a fit moving by a few milliseconds) bends the pace, never kinks it.
constexpr double kMaxCorrectionChange = 0.0005;
// A line moves by a few samples as its readings come (an earlier arrival
// lowers it): chased, such moves would shift one stream against the others
// now and then, and the echo between "others" and "self" would never hold
// still. So a gap to the line is left alone up to this many seconds, and
// one past it is closed to within an eighth of that.
constexpr double kDeadbandSeconds = 0.004;
// A new slope for a line (its first fit, 15 s in, or a refit) is taken up
// by the pace gradually, never at once: a step in the pace of both sides
// changes the echo's delay in output frames (by the delay times the step:
// a third of a sample for 400 ms and 40 ppm), and an echo canceller that
// had locked on lost 20-25 dB for some seconds after each; it follows the
// same change spread over seconds. The pace moves by kGlidePerSecond a
// second, or faster for a step that would take over kGlideSeconds (another
// clock): a refit's step of a few ppm is taken within a second or two, so
// the reader lags its line by microseconds, and does not stray from it by
// the sum of many such lags.
constexpr double kGlidePerSecond = 4e-6;
constexpr double kGlideSeconds = 10;
// Frames rendered between two corrections of the pace.
constexpr std::size_t kBlock = 256;
// Readings of one such span are kept as one.
constexpr Micros kBin = 100'000;
// Read samples are dropped in batches of at least this many.
constexpr std::uint64_t kDiscardBatch = 4096;
constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

// Samples the interpolation reads either side of a frame's position.
constexpr auto kBefore = static_cast<std::int64_t>(dsp::kInterpolationBefore);
constexpr auto kAfter = static_cast<std::int64_t>(dsp::kInterpolationAfter);

}  // namespace

Timeline::Timeline(std::uint32_t sample_rate) : rate_(sample_rate), period_(1e6 / std::max<std::uint32_t>(sample_rate, 1)) {}

Timeline::StreamId Timeline::add(Side side) {
  const StreamId id = next_id_++;
  bool joined = true;
  if (side == Side::Self) {
    // One device waiting to take over at a time: a newer one replaces it.
    std::erase_if(streams_, [](const auto& entry) { return entry.second.side == Side::Self && !entry.second.joined; });
    joined = std::none_of(streams_.begin(), streams_.end(),
                          [](const auto& entry) { return entry.second.side == Side::Self; });
  }
  Stream stream{side};
  stream.joined = joined;
  streams_.emplace(id, std::move(stream));
  return id;
}

void Timeline::remove(StreamId id) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return;
  Stream& stream = found->second;
  if (!stream.joined) {
    streams_.erase(found);
    return;
  }
  stream.removed = true;
  close_placement(stream);
}

// No more deliveries: the newest segment is placed with what it has, and
// audio late for the line, or waiting after silence, where it arrived.
void Timeline::close_placement(Stream& stream) const {
  Placement& placement = stream.placement;
  if (!placement.segments.empty() && !placement.segments.back().settled) settle(placement, placement.segments.back());
  if (placement.overrun_from && *placement.overrun_from < stream.received) {
    const double p = placement.segments.back().p;
    placement.segments.push_back(Segment{*placement.overrun_from,
                                         static_cast<double>(*stream.last_arrival) - static_cast<double>(stream.received) * p,
                                         p, true, *stream.last_arrival});
    placement.off_since.reset();
  }
  placement.overrun_from.reset();
  if (placement.off_since) {
    split(placement, *placement.off_since);
    settle(placement, placement.segments.back());  // nothing more will come to gather
  }
}

bool Timeline::retired(StreamId id) const { return !streams_.contains(id); }

void Timeline::restart(StreamId id) {
  if (const auto found = streams_.find(id); found != streams_.end()) found->second.placement.restart_pending = true;
}

void Timeline::quiet(StreamId id) {
  if (const auto found = streams_.find(id); found != streams_.end()) {
    found->second.placement.quiet_from = found->second.received;
  }
}

void Timeline::deliver(StreamId id, Micros arrival, std::span<const std::int16_t> samples, Read read) {
  const auto found = streams_.find(id);
  if (samples.empty() || found == streams_.end() || found->second.removed) return;
  Stream& stream = found->second;
  const std::uint64_t first = stream.received;
  stream.samples.insert(stream.samples.end(), samples.begin(), samples.end());
  stream.received += samples.size();
  stream.last_arrival = arrival;
  place(stream, arrival, first, read);
}

// Where the samples from `first` on lie: in the newest segment, or in a new
// one (another device, a stall).
void Timeline::place(Stream& stream, Micros arrival, std::uint64_t first, Read read) {
  Placement& placement = stream.placement;
  auto late = [&] {
    const Segment& newest = placement.segments.back();
    return static_cast<double>(arrival) - newest.time_of(static_cast<double>(stream.received)) >
           static_cast<double>(kBreak);
  };
  if (placement.restart_pending || placement.segments.empty()) {
    // Another device: its clock is unknown until measured.
    open_segment(placement, first, period_, arrival);
    placement.clock.reset();
    placement.restart_pending = false;
  } else if (placement.overrun_from && read == Read::AsItCame) {
    if (placement.off_since || late()) {
      // After the silence that stood in for it, the audio starts anew, on
      // the same clock, where the arrivals from this one on place it.
      open_segment(placement, *placement.overrun_from, placement.segments.back().p, arrival);
    }
    placement.overrun_from.reset();
  } else if (placement.segments.back().settled && read == Read::AsItCame) {
    check_line(stream, arrival, first);
  }

  // One reading per kBin, its lowest: only the lower edge counts, and a
  // server that delivers a hundred times a second would otherwise make the
  // fit a hundred times dearer.
  auto& readings = placement.readings;
  const Reading reading{arrival, stream.received};
  auto height = [&](const Reading& r) { return static_cast<double>(r.arrival) - static_cast<double>(r.received) * period_; };
  const bool starts_off = placement.off_since && *placement.off_since == arrival;
  bool lower = true;
  if (!readings.empty() && !starts_off && readings.back().arrival / kBin == arrival / kBin) {
    lower = height(reading) < height(readings.back());
    if (lower) readings.back() = reading;
  } else {
    readings.push_back(reading);
  }
  const Micros oldest = std::min(arrival - kWindow, placement.off_since.value_or(arrival));
  const auto kept = std::find_if(readings.begin(), readings.end(), [&](const Reading& r) { return r.arrival >= oldest; });
  readings.erase(readings.begin(), kept);

  Segment& newest = placement.segments.back();
  if (!newest.settled) {
    // Until it is fitted, its line goes through the lowest reading so far.
    newest.c = std::min(newest.c, static_cast<double>(arrival) - static_cast<double>(stream.received) * newest.p);
    if (arrival - newest.began >= kSettle) settle(placement, newest);
  } else if (!placement.off_since && lower) {
    placement.refit = true;  // once per produce(), not per delivery
  }
}

// A new newest segment, from sample `first` on, whose line is gathered from
// the arrivals of kSettle. Only the newest segment may be unsettled, so the
// one before is placed with what it has.
void Timeline::open_segment(Placement& placement, std::uint64_t first, double p, Micros arrival) const {
  if (!placement.segments.empty() && !placement.segments.back().settled) settle(placement, placement.segments.back());
  placement.segments.push_back(Segment{first, std::numeric_limits<double>::infinity(), p, false, arrival});
  placement.begin_segment();
}

// The slope of the lower edge of `readings` (ordered by sample). Arrivals
// are late by the device's latency and any delay on the way, never early,
// so the lowest readings tell when the samples were captured: the edge of
// their lower hull that spans the readings' middle is the line lying
// closest under all of them.
std::optional<double> Timeline::edge_slope(std::span<const Reading> readings) const {
  auto x = [&](const Reading& r) { return static_cast<double>(r.received); };
  auto y = [&](const Reading& r) { return static_cast<double>(r.arrival) - x(r) * period_; };
  if (readings.size() < 3) return std::nullopt;
  // Monotone chain over points already ordered by x.
  std::vector<std::size_t>& hull = hull_;
  hull.clear();
  auto cross = [&](std::size_t o, std::size_t a, std::size_t b) {
    const double ax = x(readings[a]) - x(readings[o]), ay = y(readings[a]) - y(readings[o]);
    const double bx = x(readings[b]) - x(readings[o]), by = y(readings[b]) - y(readings[o]);
    return ax * by - ay * bx;
  };
  for (std::size_t i = 0; i < readings.size(); ++i) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), i) <= 0) hull.pop_back();
    hull.push_back(i);
  }
  double mean = 0;
  for (const Reading& r : readings) mean += x(r) - x(readings.front());
  mean = mean / static_cast<double>(readings.size()) + x(readings.front());
  std::size_t edge = 0;
  while (edge + 2 < hull.size() && x(readings[hull[edge + 1]]) < mean) ++edge;
  const Reading& a = readings[hull[edge]];
  const Reading& b = readings[hull[edge + 1]];
  if (x(b) <= x(a)) return std::nullopt;
  return std::clamp((y(b) - y(a)) / (x(b) - x(a)), -kMaxDrift * period_, kMaxDrift * period_);
}

// A stream's slope, once its readings span kMeasureSpanSeconds, and
// whether it is straight enough to be a clock of its own (see
// kOwnClockSeconds).
void Timeline::measure(Placement& placement) const {
  const std::span<const Reading> readings = placement.readings;
  placement.measured.reset();
  placement.own_clock = false;
  if (readings.empty()) return;
  const auto span = static_cast<double>(readings.back().received - readings.front().received);
  if (span < kMeasureSpanSeconds * rate_) return;
  placement.measured = edge_slope(readings);
  if (!placement.measured || span < kOwnClockSeconds * rate_) return;
  const auto middle = std::partition_point(readings.begin(), readings.end(), [&](const Reading& r) {
    return static_cast<double>(r.received - readings.front().received) < span / 2;
  });
  const auto half = static_cast<std::size_t>(middle - readings.begin());
  const auto first = edge_slope(readings.first(half));
  const auto second = edge_slope(readings.subspan(half));
  placement.own_clock = first && second && std::abs(*first - *second) <= kOneClock * period_;
  if (placement.own_clock) placement.clock = placement.measured;
}

// The slope a stream's line takes once its own is measured: the mean of
// the measured ones within kOneClock of it (its own among them). One that
// agrees with none is its own while straight, else the one it last had as
// its own on this device (a stall does not change the clock); none before.
std::optional<double> Timeline::shared_slope(const Placement& placement) const {
  const double own = *placement.measured;
  double sum = 0;
  int count = 0;
  for (const auto& [id, stream] : streams_) {
    const auto& measured = stream.placement.measured;
    if (!measured || std::abs(*measured - own) > kOneClock * period_) continue;
    sum += *measured;
    ++count;
  }
  if (count >= 2 || placement.own_clock) return sum / count;
  return placement.clock;
}

// The line under the readings: its slope measured and shared as above
// (before that, the period the segment began with), its height from the
// lowest reading under that slope. (On PipeWire the lowest arrivals of a
// stream wander by some 30 ms over seconds: only the lowest of all is
// steady.) `placement.measured` must be up to date.
void Timeline::lay(Placement& placement, Segment& segment) const {
  const auto& readings = placement.readings;
  if (readings.empty()) return;
  std::optional<double> slope;
  if (placement.measured && slopes_fitted_) slope = shared_slope(placement);
  segment.p = period_ + slope.value_or(segment.p - period_);
  double low = std::numeric_limits<double>::infinity();
  for (const Reading& r : readings) {
    low = std::min(low, static_cast<double>(r.arrival) - static_cast<double>(r.received) * segment.p);
  }
  segment.c = low;
}

// A stream's own line, measured and laid (its partners' lines are laid
// again at the next refit).
void Timeline::fit(Placement& placement, Segment& segment) const {
  measure(placement);
  lay(placement, segment);
}

void Timeline::settle(Placement& placement, Segment& segment) const {
  fit(placement, segment);
  segment.settled = true;
}

// A delivery of the settled newest segment, as it came. One on the line, or
// earlier than it (the next fit takes it in: the line was too late), ends
// any doubt. One later than it by more than kBreak starts a doubt;
// once that has lasted kConfirm, the audio from the first such delivery on
// is a new segment on the same clock (a stall, or a device that restarted).
void Timeline::check_line(Stream& stream, Micros arrival, std::uint64_t first) {
  Placement& placement = stream.placement;
  const Segment& current = placement.segments.back();
  const double off = static_cast<double>(arrival) - current.time_of(static_cast<double>(stream.received));
  if (off <= static_cast<double>(kBreak)) {
    placement.off_since.reset();
    placement.quiet_from.reset();
    // Far earlier: the latency dropped. The readings before it lie above the
    // new edge and would bend the fitted slope into a false drift.
    if (off < -static_cast<double>(kBreak)) placement.readings.clear();
    return;
  }
  if (!placement.off_since) {
    placement.off_since = arrival;
    placement.off_first = placement.quiet_from.value_or(first);
    return;
  }
  if (arrival - *placement.off_since < kConfirm) return;
  split(placement, arrival);
}

// A new segment, on the same clock, from the first delivery off the line,
// fitted to the readings since. The doubt's arrivals as they came may be
// few: it stays unsettled, its line gathered from `gathered_from` on for
// kSettle more before it is read.
void Timeline::split(Placement& placement, Micros gathered_from) const {
  const Micros off_since = *placement.off_since;
  Segment next{placement.off_first, 0, placement.segments.back().p, false, gathered_from};
  placement.off_since.reset();
  placement.quiet_from.reset();
  std::erase_if(placement.readings, [&](const Reading& reading) { return reading.arrival < off_since; });
  fit(placement, next);
  placement.segments.push_back(next);
}

// The end of the samples of the front segment that may be read now: a later
// segment's first, or, in the newest, all but those late for the line.
std::uint64_t Timeline::readable_end(const Stream& stream) const noexcept {
  const Placement& placement = stream.placement;
  if (placement.segments.size() >= 2) return placement.segments[1].first;
  std::uint64_t end = placement.off_since ? placement.off_first : stream.received;
  if (placement.overrun_from) end = std::min(end, *placement.overrun_from);
  return end;
}

// Whether the front segment will get no more samples.
bool Timeline::complete(const Stream& stream) const noexcept {
  return stream.placement.segments.size() >= 2 || stream.removed;
}

double Timeline::frame_at(double t) const noexcept { return (t - static_cast<double>(*start_)) / period_; }

// Renders `stream` up to output frame `until`, as far as its samples go;
// with `pad`, silence stands in for what it has not delivered.
void Timeline::render(Stream& stream, std::uint64_t until, bool pad) {
  while (produced_ + stream.rendered.size() < until) {
    if (step(stream, until, false)) continue;
    if (!pad) return;
    // Silence goes after every sample in hand, the last ones included.
    if (step(stream, until, true)) continue;
    Placement& placement = stream.placement;
    if (stream.reader.reading && !placement.overrun_from) placement.overrun_from = readable_end(stream);
    stream.rendered.resize(static_cast<std::size_t>(until - produced_), 0);
  }
}

// Renders some frames of `stream` (at most up to `until`): silence before
// its front segment begins, else its samples, each read exactly once, at a
// pace that follows the line. False when it cannot go on without more audio.
// With `drain`, the samples in hand are read to their end as if no more
// were coming.
bool Timeline::step(Stream& stream, std::uint64_t until, bool drain) {
  Placement& placement = stream.placement;
  Reader& reader = stream.reader;
  const std::uint64_t at = produced_ + stream.rendered.size();
  if (placement.segments.empty() || !placement.segments.front().settled) return false;
  const Segment& segment = placement.segments.front();
  const std::uint64_t end = readable_end(stream);
  const bool whole = drain || complete(stream);

  if (!reader.reading) {
    // A segment's audio begins at its line, or, if the files have got past
    // that, where they are: none of it is skipped.
    const double begins = frame_at(segment.time_of(static_cast<double>(segment.first)));
    if (begins > static_cast<double>(at)) {
      const auto to = std::min(until, static_cast<std::uint64_t>(std::ceil(begins)));
      stream.rendered.resize(static_cast<std::size_t>(to - produced_), 0);
      return true;
    }
    reader = Reader{true, static_cast<double>(segment.first), period_ / segment.p};
  }

  // The highest sample the next frame may start at: what the interpolation
  // reads after it must have come, unless the segment is whole, where its
  // edge stands in for them.
  const double last = static_cast<double>(end) - (whole ? 1 : static_cast<double>(kAfter + 2));
  if (reader.pos > last) {
    if (!complete(stream) || placement.segments.size() < 2 || !placement.segments[1].settled) return false;
    placement.segments.pop_front();
    reader.reading = false;
    return true;
  }

  const double now = static_cast<double>(*start_) + static_cast<double>(at) * period_;
  const double gap = segment.index_at(now) - reader.pos;
  const double deadband = kDeadbandSeconds * rate_;
  if (std::abs(gap) > deadband) reader.closing = true;
  if (std::abs(gap) < deadband / 8) reader.closing = false;
  const double wanted =
      reader.closing ? std::clamp(gap / (kLoopSeconds * rate_), -kMaxCorrection, kMaxCorrection) : 0.0;
  reader.correction += std::clamp(wanted - reader.correction, -kMaxCorrectionChange, kMaxCorrectionChange);
  const double pace = reader.line_pace + reader.correction;
  const auto frames = static_cast<std::size_t>(
      std::min<double>({static_cast<double>(kBlock), static_cast<double>(until - at),
                        std::floor((last - reader.pos) / pace) + 1}));

  stream.rendered.resize(stream.rendered.size() + frames);
  std::int16_t* out = stream.rendered.data() + (at - produced_);
  const auto base = static_cast<std::int64_t>(stream.base);
  const auto low = static_cast<std::int64_t>(std::max(segment.first, stream.base));
  const auto high = static_cast<std::int64_t>(end) - 1;
  double pos = reader.pos;
  const auto first_needed = static_cast<std::int64_t>(pos) - kBefore;
  const auto last_needed = static_cast<std::int64_t>(pos + pace * static_cast<double>(frames - 1)) + kAfter + 1;
  const auto needed = static_cast<std::size_t>(last_needed - first_needed + 1);
  std::span<const std::int16_t> x;
  if (first_needed >= low && last_needed <= high) {
    // The whole block lies within the samples held.
    x = std::span(stream.samples).subspan(static_cast<std::size_t>(first_needed - base), needed);
  } else {
    // At the segment's edges its first or last sample stands in for those beyond.
    edge_.resize(needed);
    for (std::size_t i = 0; i < needed; ++i) {
      edge_[i] = stream.samples[static_cast<std::size_t>(std::clamp(first_needed + static_cast<std::int64_t>(i), low, high) - base)];
    }
    x = edge_;
  }
  pos = static_cast<double>(first_needed) +
        dsp::interpolate(x, pos - static_cast<double>(first_needed), pace, frames, out);
  reader.pos = pos;
  const double step = period_ / segment.p - reader.line_pace;
  const double glide =
      std::max(kGlidePerSecond, std::abs(step) / kGlideSeconds) * static_cast<double>(frames) / rate_;
  reader.line_pace += std::clamp(step, -glide, glide);
  return true;
}

// Samples behind the read position are done with, but never those of a
// segment still to come.
void Timeline::discard_read(Stream& stream) {
  const Placement& placement = stream.placement;
  std::uint64_t done_with = stream.received;
  if (!placement.segments.empty()) {
    const std::uint64_t first = placement.segments.front().first;
    done_with = first;
    if (stream.reader.reading && stream.reader.pos > static_cast<double>(kBefore + 1)) {
      done_with = std::max(first, static_cast<std::uint64_t>(stream.reader.pos) - static_cast<std::uint64_t>(kBefore + 1));
    }
  }
  done_with = std::min(done_with, stream.received);
  if (done_with > stream.base && (done_with - stream.base >= kDiscardBatch || done_with == stream.received)) {
    stream.samples.erase(stream.samples.begin(), stream.samples.begin() + static_cast<std::ptrdiff_t>(done_with - stream.base));
    stream.base = done_with;
  }
}

// "self": the device waiting to take over does so once its line is placed,
// and once the one before has rendered up to that moment (unless that one
// is quiet or removed: then silence fills what it did not deliver).
void Timeline::hand_over(Micros now) {
  const auto next = std::find_if(streams_.begin(), streams_.end(),
                                 [](const auto& entry) { return entry.second.side == Side::Self && !entry.second.joined; });
  if (next == streams_.end()) return;
  Stream& incoming = next->second;
  if (incoming.placement.segments.empty() || !incoming.placement.segments.front().settled) return;
  const Segment& segment = incoming.placement.segments.front();
  auto begins = static_cast<std::uint64_t>(
      std::max(std::ceil(frame_at(segment.time_of(static_cast<double>(segment.first)))), static_cast<double>(produced_)));

  const auto current = std::find_if(streams_.begin(), streams_.end(),
                                    [](const auto& entry) { return entry.second.side == Side::Self && entry.second.joined; });
  std::vector<std::int16_t> before;
  if (current != streams_.end()) {
    // Everything the old device has rendered is kept; the new one's samples
    // of that time overlap it.
    Stream& outgoing = current->second;
    const bool waiting = !outgoing.removed && outgoing.last_arrival && now - *outgoing.last_arrival < kHold;
    if (waiting && produced_ + outgoing.rendered.size() < begins) return;
    begins = std::max<std::uint64_t>(begins, produced_ + outgoing.rendered.size());
    before = std::move(outgoing.rendered);
    streams_.erase(current);
  }
  before.resize(static_cast<std::size_t>(begins - produced_), 0);
  incoming.rendered = std::move(before);
  incoming.joined = true;
  // From the moment the files have got to: its samples before that
  // overlap the old device's.
  const double from = static_cast<double>(*start_) + static_cast<double>(begins) * period_;
  incoming.reader = Reader{true, std::max(static_cast<double>(segment.first), segment.index_at(from)), period_ / segment.p};
  render(incoming, kNoEnd, false);
}

bool Timeline::settling() const noexcept {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    const Placement& placement = entry.second.placement;
    return !placement.segments.empty() && !placement.segments.back().settled;
  });
}

std::size_t Timeline::samples_held() const noexcept {
  std::size_t held = 0;
  for (const auto& [id, stream] : streams_) held += stream.samples.size();
  return held;
}

Timeline::Frames Timeline::produce(Micros now) {
  if (!start_) {
    // Output frame 0 is the earliest first sample of both sides once each
    // has a placed stream, or of one alone once the other has kept it
    // waiting for kHold past its placing.
    std::array<std::optional<double>, 2> begins;
    std::array<Micros, 2> began{};
    for (const auto& [id, stream] : streams_) {
      const auto& segments = stream.placement.segments;
      if (!stream.joined || segments.empty() || !segments.front().settled) continue;
      const auto side = static_cast<std::size_t>(stream.side);
      const double begin = segments.front().time_of(static_cast<double>(segments.front().first));
      if (!begins[side] || begin < *begins[side]) {
        begins[side] = begin;
        began[side] = segments.front().began;
      }
    }
    if (begins[0] && begins[1]) {
      start_ = static_cast<Micros>(std::floor(std::min(*begins[0], *begins[1])));
    } else if (begins[0] || begins[1]) {
      const std::size_t alone = begins[0] ? 0 : 1;
      if (now - began[alone] >= kSettle + kHold) start_ = static_cast<Micros>(std::floor(*begins[alone]));
    }
    if (!start_) return {};
  }
  bool refitted = false;
  for (auto& [id, stream] : streams_) {
    Placement& placement = stream.placement;
    // A stream that went quiet while its line was first fitted is placed with what it has.
    if (!placement.segments.empty() && !placement.segments.back().settled && now - placement.segments.back().began >= kSettle) {
      settle(placement, placement.segments.back());
    }
    if (std::exchange(placement.refit, false) && !placement.off_since) refitted = true;
    const auto& readings = placement.readings;
    if (!slopes_fitted_ && !readings.empty() &&
        static_cast<double>(readings.back().received - readings.front().received) >= kFitSpanSeconds * rate_) {
      slopes_fitted_ = true;
      refitted = true;
    }
  }
  // One stream's new slope may move the shared one: every line follows,
  // laid once every slope is measured, so that all share the same mean.
  if (refitted) {
    auto on_line = [](const Placement& placement) {
      return !placement.segments.empty() && placement.segments.back().settled && !placement.off_since;
    };
    for (auto& [id, stream] : streams_) {
      if (on_line(stream.placement)) measure(stream.placement);
    }
    for (auto& [id, stream] : streams_) {
      if (on_line(stream.placement)) lay(stream.placement, stream.placement.segments.back());
    }
  }
  for (auto& [id, stream] : streams_) {
    if (stream.joined) render(stream, kNoEnd, false);
  }
  hand_over(now);
  // The files go as far as every stream that still delivers has audio for
  // (a stream quiet for kHold holds nothing back: with none delivering, they
  // go to kHold ago), but never past where a segment being placed begins,
  // so that none of it lands late.
  auto at_least = [&](double frame) {
    return std::max(produced_, frame > 0 ? static_cast<std::uint64_t>(std::floor(frame)) : std::uint64_t{0});
  };
  std::uint64_t until = kNoEnd;
  std::uint64_t cap = kNoEnd;
  for (const auto& [id, stream] : streams_) {
    if (!stream.joined) continue;
    if (stream.last_arrival && now - *stream.last_arrival < kHold) {
      until = std::min<std::uint64_t>(until, produced_ + stream.rendered.size());
    }
    const auto& segments = stream.placement.segments;
    if (!segments.empty() && !segments.back().settled) {
      cap = std::min(cap, at_least(frame_at(segments.back().time_of(static_cast<double>(segments.back().first)))));
    }
  }
  const std::uint64_t floor = at_least(frame_at(static_cast<double>(now - kHold)));
  return emit(std::min(until == kNoEnd ? floor : until, cap));
}

Timeline::Frames Timeline::finish() {
  // Every stream delivers no more; one waiting to take over from a device
  // that is gone does so now, with what it has.
  const bool self_joined = std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return entry.second.side == Side::Self && entry.second.joined;
  });
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& stream = it->second;
    Placement& placement = stream.placement;
    if (stream.side == Side::Self && !stream.joined && (self_joined || placement.segments.empty())) {
      it = streams_.erase(it);
      continue;
    }
    stream.removed = true;
    close_placement(stream);
    ++it;
  }
  if (!start_) {
    double begin = std::numeric_limits<double>::infinity();
    for (const auto& [id, stream] : streams_) {
      const auto& segments = stream.placement.segments;
      if (!segments.empty()) begin = std::min(begin, segments.front().time_of(static_cast<double>(segments.front().first)));
    }
    if (std::isinf(begin)) return {};
    start_ = static_cast<Micros>(std::floor(begin));
  }
  hand_over(std::numeric_limits<Micros>::max());
  std::uint64_t until = produced_;
  for (auto& [id, stream] : streams_) {
    if (!stream.joined) continue;
    render(stream, kNoEnd, false);
    until = std::max<std::uint64_t>(until, produced_ + stream.rendered.size());
  }
  return emit(until);
}

Timeline::Frames Timeline::emit(std::uint64_t until) {
  const auto frames = static_cast<std::size_t>(until > produced_ ? until - produced_ : 0);
  others_.assign(frames, 0);
  self_.assign(frames, 0);
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& stream = it->second;
    if (!stream.joined) {
      ++it;
      continue;
    }
    render(stream, until, true);
    const std::span<const std::int16_t> part(stream.rendered.data(), frames);
    if (stream.side == Side::Others) {
      mix_saturating(others_, part, others_);
    } else {
      std::copy(part.begin(), part.end(), self_.begin());
    }
    stream.rendered.erase(stream.rendered.begin(), stream.rendered.begin() + static_cast<std::ptrdiff_t>(frames));
    discard_read(stream);
    // A removed stream read to its end has nothing more to give.
    const bool done = stream.removed && stream.rendered.empty() &&
                      (stream.placement.segments.empty() ||
                       (stream.placement.segments.size() == 1 && stream.reader.reading &&
                        stream.reader.pos > static_cast<double>(readable_end(stream)) - 1));
    it = done ? streams_.erase(it) : std::next(it);
  }
  produced_ += frames;
  return Frames{others_, self_};
}

void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out) {
  constexpr int kLow = std::numeric_limits<std::int16_t>::min();
  constexpr int kHigh = std::numeric_limits<std::int16_t>::max();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::clamp(int{a[i]} + int{b[i]}, kLow, kHigh));
  }
}

}  // namespace quorvel::capture
