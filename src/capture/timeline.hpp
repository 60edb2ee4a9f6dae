#pragma once

// The recording's one timeline. Which sample of each capture stream belongs
// at a given moment is answered here, and only here: alignment at the start,
// stalls, clock drift, streams that come and go and devices that switch are
// all that same question.
//
// The files' time is the monotonic clock: output frame k is the moment
// start() + k / rate. Each stream arrives as deliveries, each one some
// samples and the moment they arrived. A stream's samples are split into
// segments (a new one after a stall or a reopen); within a segment, sample n
// was captured at c + n * p, a line fitted under the deliveries' arrival
// times (the lower edge: a delivery can be late, never early), so p is that
// device's real sample period (fitted over up to a minute) and c its start.
// Streams whose periods agree to within the fits' own unevenness are read
// as one clock, with one period, so that the sides keep still against each
// other; a period that agrees with no other is believed only once its edge
// has been straight for most of that minute.
//
// The rules the audio depends on:
// - Every sample a stream delivers is read exactly once, in order
//   (Reader::step). The line sets the pace at which they are read, through a
//   first-order loop whose rate stays within 1 % of the device's, so drift
//   and a refitted line are followed without a jump, a repeat or a click;
//   a line's new slope is taken up by the pace over seconds, not at once.
//   Output waits for samples rather than playing silence in their place.
// - Only the newest segment of a stream may be unsettled: read only once
//   its line has kSettle of arrivals, each delivery read as it comes
//   meanwhile (see settling()). A device's first audio often comes in
//   bursts, and after a stall or a silence the few arrivals a writer
//   reading in passes took as they came can lie tens of milliseconds above
//   the device's edge.
// - An arrival earlier than the line corrects the line; only a late one can
//   start a stall. A stall (arrivals later than the line by more than kBreak
//   for kConfirm) starts a new segment at the first late delivery, and its
//   gap is silence of the stall's length.
// - A stream that delivered nothing for kHold no longer holds the files
//   back: its part is silence until its audio comes again, which then starts
//   a new segment at once if it comes late.
//
// "others" is the sum of its streams (each playback stream of the meeting
// app, captured by itself): a stream added later joins the sum where its
// audio begins, one removed leaves it once its audio is read. "self" is one
// device at a time, handed over make-before-break: a stream added to it
// while another runs takes over once placed, where its audio begins (or
// where the files have got to, if later: the new device's samples before
// that overlap the old one's and are not used), and the old one is retired
// then.
//
// Deliveries read from a backlog (what piled up while the writer slept) say
// only that their samples had arrived by then: they add samples, and the
// line may lie under them, but they never tell of a stall. Where a stall
// began is where the stream last went quiet (see quiet()).
//
// What it cannot see is a difference in latency between the devices
// themselves: streams are placed by when their audio reaches us.
//
// Times are microseconds of the caller's clock, passed in: the capture gives
// steady_clock readings, tests a simulated clock. Used by one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::capture {

enum class Side : std::size_t { Others = 0, Self = 1 };

class Timeline {
 public:
  using Micros = std::int64_t;
  using StreamId = std::uint32_t;

  // The capture's clock reading, as the timeline counts time.
  static Micros micros(std::chrono::steady_clock::time_point when) noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  }

  static constexpr Micros kSettle = 1'000'000;
  static constexpr Micros kHold = 1'000'000;
  static constexpr Micros kBreak = 100'000;
  static constexpr Micros kConfirm = 1'000'000;
  static constexpr Micros kWindow = 60'000'000;  // readings the line is fitted to

  explicit Timeline(std::uint32_t sample_rate);

  // A new capture stream of `side` (see above for how each side takes it).
  StreamId add(Side side);
  // The stream delivers no more: what it delivered is still read. A "self"
  // stream that has not taken over yet is dropped at once.
  void remove(StreamId stream);
  // Whether the stream is done with: read to its end and removed, or retired
  // by the one that took over from it. Its capture may close then.
  bool retired(StreamId stream) const;

  // How a delivery was read: as it came, so that it arrived at `arrival`,
  // or from a backlog, so that it arrived at some moment before.
  enum class Read { AsItCame, Backlog };

  // `samples` of `stream` arrived at `arrival`.
  void deliver(StreamId stream, Micros arrival, std::span<const std::int16_t> samples, Read read = Read::AsItCame);

  // The writer waited for `stream` and nothing came: should its next audio
  // come late, the stall began here.
  void quiet(StreamId stream);

  // The stream's next delivery comes from another device (it was reopened).
  void restart(StreamId stream);

  // Aligned frames of both sides, equal in number: every moment up to what
  // the streams have delivered by `now` (a stream quiet for kHold counts as
  // silence). Valid until the next call.
  struct Frames {
    std::span<const std::int16_t> others;
    std::span<const std::int16_t> self;
  };
  Frames produce(Micros now);

  // At the end: every moment up to the last sample any stream delivered.
  Frames finish();

  // Whether a stream's newest segment is still gathering the readings its
  // line is first fitted to (for kSettle from its first delivery, or from
  // the one that confirmed a stall).
  bool settling() const noexcept;

  // The moment of output frame 0, once known.
  std::optional<Micros> start() const noexcept { return start_; }

  // Samples held for all streams, read or not (memory is bounded by seconds).
  std::size_t samples_held() const noexcept;

 private:
  struct Segment {
    std::uint64_t first = 0;  // index of its first sample
    double c = 0;             // sample n was captured at c + n * p
    double p = 0;
    bool settled = false;
    Micros began = 0;  // since when its line is gathered: its first delivery, or a stall's confirming one
    double time_of(double n) const noexcept { return c + n * p; }
    double index_at(double t) const noexcept { return (t - c) / p; }
  };
  struct Reading {
    Micros arrival;
    std::uint64_t received;  // samples received in all, this delivery included
  };
  // Where one stream's samples were captured.
  struct Placement {
    std::deque<Segment> segments;  // the front one is being read
    bool restart_pending = true;
    std::vector<Reading> readings;  // of the newest segment, within kWindow
    bool refit = false;             // the newest segment's line is due a fit
    std::optional<double> measured;  // the slope of its readings' edge (see measure())
    bool own_clock = false;          // ... straight enough to be a clock of its own
    std::optional<double> clock;     // the last such slope, on this device
    std::optional<Micros> off_since;  // arrivals have been late for the line since
    std::uint64_t off_first = 0;      // ... from this sample on
    std::optional<std::uint64_t> quiet_from;  // since the last delivery on the line
    // Silence stood in for the samples from here on: they wait until an
    // arrival as it came tells where they belong.
    std::optional<std::uint64_t> overrun_from;
    // A new newest segment: nothing is known yet of its line.
    void begin_segment() noexcept {
      readings.clear();
      measured.reset();
      own_clock = false;
      off_since.reset();
      quiet_from.reset();
    }
  };
  // How far one stream has been read: the front segment's samples, at
  // `pos`, once `reading`.
  struct Reader {
    bool reading = false;
    double pos = 0;         // index of the sample due at the next output frame
    double line_pace = 1;   // gliding to the line's (see kGlidePerSecond)
    double correction = 0;  // added to it, while the read position closes a gap to its line
    bool closing = false;   // a gap past kDeadband is being closed
  };
  struct Stream {
    Side side;
    bool joined = true;   // "self": has taken over
    bool removed = false;
    std::vector<std::int16_t> samples{};  // from index `base` on
    std::uint64_t base = 0;
    std::uint64_t received = 0;
    std::optional<Micros> last_arrival{};
    Placement placement{};
    Reader reader{};
    std::vector<std::int16_t> rendered{};  // output frames from produced_ on
  };

  void place(Stream& stream, Micros arrival, std::uint64_t first, Read read);
  void open_segment(Placement& placement, std::uint64_t first, double p, Micros arrival) const;
  std::optional<double> edge_slope(std::span<const Reading> readings) const;
  void measure(Placement& placement) const;
  std::optional<double> shared_slope(const Placement& placement) const;
  void lay(Placement& placement, Segment& segment) const;
  void fit(Placement& placement, Segment& segment) const;
  void settle(Placement& placement, Segment& segment) const;
  void check_line(Stream& stream, Micros arrival, std::uint64_t first);
  void split(Placement& placement, Micros gathered_from) const;
  void close_placement(Stream& stream) const;
  std::uint64_t readable_end(const Stream& stream) const noexcept;
  bool complete(const Stream& stream) const noexcept;
  void render(Stream& stream, std::uint64_t until, bool pad);
  bool step(Stream& stream, std::uint64_t until, bool drain);
  void discard_read(Stream& stream);
  void hand_over(Micros now);
  Frames emit(std::uint64_t until);
  double frame_at(double t) const noexcept;

  std::uint32_t rate_;
  double period_;  // nominal, in microseconds
  std::map<StreamId, Stream> streams_;
  StreamId next_id_ = 0;
  std::optional<Micros> start_;
  std::uint64_t produced_ = 0;
  std::vector<std::int16_t> others_, self_;
  bool slopes_fitted_ = false;  // once some stream's readings span kFitSpanSeconds
  std::vector<std::int16_t> edge_;  // step()'s samples at a segment's edge, kept for their capacity
  mutable std::vector<std::size_t> hull_;  // fit()'s scratch space, kept for its capacity
};

// out[i] = a[i] + b[i], clamped to the 16-bit range. All three the same size.
void mix_saturating(std::span<const std::int16_t> a, std::span<const std::int16_t> b, std::span<std::int16_t> out);

}  // namespace quorvel::capture
