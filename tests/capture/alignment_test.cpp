#include "capture/alignment.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quorvel::capture {
namespace {

constexpr std::uint32_t kRate = 16000;

void add_readings(Aligner& aligner, const std::vector<std::int64_t>& gaps) {
  for (auto gap : gaps) aligner.add_reading(gap);
}

// A signal whose sample i was captured at time `first + i`: the same moment
// carries the same value in both streams.
std::vector<std::int16_t> timeline(std::size_t first, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(1 + (first + i) % 20000);
  return samples;
}

TEST(AlignerTest, TheLaterStreamGetsSilenceInFrontByTheMedianGap) {
  struct Case {
    std::vector<std::int64_t> gaps;  // self's origin minus others'
    Side padded;
    std::size_t frames;
  };
  const Case cases[] = {
      {std::vector<std::int64_t>(Aligner::kReadings, 500'000), Side::Self, 8000},
      // Readings taken during a stale timing update do not move the median.
      {{-250'000, -250'100, 400'000, -249'900, -250'000, 900'000, -250'000, -250'000, -1'000'000}, Side::Others, 4000},
      // Within half a frame: no padding.
      {std::vector<std::int64_t>(Aligner::kReadings, 30), Side::Self, 0},
      // A gap no late start explains is capped.
      {std::vector<std::int64_t>(Aligner::kReadings, 60'000'000), Side::Self,
       Aligner::kMaxOffsetUs * kRate / 1'000'000},
  };
  for (const auto& c : cases) {
    Aligner aligner(kRate);
    add_readings(aligner, c.gaps);
    ASSERT_TRUE(aligner.fix_offset());
    const Side other = c.padded == Side::Self ? Side::Others : Side::Self;
    EXPECT_EQ(aligner.padding(c.padded), c.frames);
    EXPECT_EQ(aligner.padding(other), 0u);
  }
}

TEST(AlignerTest, SampleIOfBothStreamsIsTheSameMomentOnceAligned) {
  Aligner aligner(kRate);
  // Self began 250 ms (4000 frames) after others.
  add_readings(aligner, std::vector<std::int64_t>(Aligner::kReadings, 250'000));
  std::vector<std::int16_t> others, self;
  std::size_t others_at = 0, self_at = 4000;
  for (int tick = 0; tick < 20; ++tick) {
    aligner.push(Side::Others, timeline(others_at, 1600));
    others_at += 1600;
    if (tick % 3 != 0) {  // self arrives in bursts
      aligner.push(Side::Self, timeline(self_at, 2400));
      self_at += 2400;
    }
    aligner.fix_offset();
    const std::size_t n = aligner.ready();
    const auto o = aligner.front(Side::Others, n);
    const auto s = aligner.front(Side::Self, n);
    others.insert(others.end(), o.begin(), o.end());
    self.insert(self.end(), s.begin(), s.end());
    aligner.consume(n);
  }
  aligner.pad_to_equal();
  const std::size_t rest = aligner.ready();
  const auto o = aligner.front(Side::Others, rest);
  const auto s = aligner.front(Side::Self, rest);
  others.insert(others.end(), o.begin(), o.end());
  self.insert(self.end(), s.begin(), s.end());

  ASSERT_EQ(others.size(), self.size());
  ASSERT_EQ(others.size(), std::max(others_at, self_at));
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (i < 4000 || i >= self_at) {
      ASSERT_EQ(self[i], 0) << i;  // silence before self began and after it stopped
    } else if (i < others_at) {
      ASSERT_EQ(self[i], others[i]) << i;
    }
  }
}

TEST(AlignerTest, WaitsForEnoughReadingsUnlessTheRecordingEnds) {
  Aligner waiting(kRate);
  add_readings(waiting, std::vector<std::int64_t>(Aligner::kReadings - 1, 100'000));
  waiting.push(Side::Others, timeline(0, 100));
  waiting.push(Side::Self, timeline(0, 100));
  EXPECT_FALSE(waiting.fix_offset());
  EXPECT_EQ(waiting.ready(), 0u);
  EXPECT_TRUE(waiting.fix_offset(true));
  EXPECT_EQ(waiting.padding(Side::Self), 1600u);

  // Forced with no readings at all: the streams stay as they came.
  Aligner blind(kRate);
  blind.push(Side::Others, timeline(0, 50));
  blind.pad_to_equal();
  EXPECT_EQ(blind.ready(), 50u);
  EXPECT_EQ(blind.padding(Side::Self), 0u);
}

TEST(OriginEstimateTest, TheEarliestBoundWinsOverLateDeliveries) {
  // Origin 1 s; 100 ms fragments delivered 20..80 ms late, one of them on time.
  OriginEstimate estimate;
  EXPECT_FALSE(estimate.known());
  const std::int64_t lateness[] = {80'000, 40'000, 60'000, 0, 20'000, 70'000};
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < std::size(lateness); ++i) {
    frames += 1600;
    estimate.observe(1'000'000 + static_cast<std::int64_t>(i + 1) * 100'000 + lateness[i], frames, kRate);
  }
  ASSERT_TRUE(estimate.known());
  EXPECT_EQ(estimate.origin_us(), 1'000'000);
}

TEST(MixTest, SumsAndSaturatesInsteadOfWrapping) {
  const std::vector<std::int16_t> a{30000, -30000, 100, -32768, 32767, 0};
  const std::vector<std::int16_t> b{10000, -10000, -50, 32767, 32767, -32768};
  std::vector<std::int16_t> out(a.size());
  mix_saturating(a, b, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32768, 50, -1, 32767, -32768}));
}

}  // namespace
}  // namespace quorvel::capture
