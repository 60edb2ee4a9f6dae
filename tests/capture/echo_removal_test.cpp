#include "capture/echo_removal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "echo_scene.hpp"

namespace quorvel::capture {
namespace {

struct Tracks {
  std::vector<std::int16_t> others;
  std::vector<std::int16_t> self;
};

// Through the stage in pieces of `piece` samples (the last one shorter),
// then its end, as the writer does.
Tracks run(EchoRemoval& stage, const std::vector<std::int16_t>& others, const std::vector<std::int16_t>& self,
           std::size_t piece) {
  Tracks out;
  auto keep = [&](EchoRemoval::Block block) {
    ASSERT_EQ(block.others.size(), block.self.size());
    out.others.insert(out.others.end(), block.others.begin(), block.others.end());
    out.self.insert(out.self.end(), block.self.begin(), block.self.end());
  };
  for (std::size_t at = 0; at < others.size(); at += piece) {
    const std::size_t n = std::min(piece, others.size() - at);
    keep(stage.process(std::span(others).subspan(at, n), std::span(self).subspan(at, n)));
    EXPECT_EQ(out.others.size() + stage.held(), at + n);
  }
  keep(stage.finish());
  return out;
}

std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> sample(-8000, 8000);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(sample(random));
  return out;
}

// The stage holds "others" back while the canceller's latency fills: every
// sample comes out once, at its own place on the timeline, whatever the
// pieces. With nothing to cancel (a silent far side) "self" comes out as it
// went in; off, both do, whatever they hold.
TEST(EchoRemovalTest, EverySampleComesOutOnceInItsPlace) {
  const std::size_t length = 16000 + 37;
  const auto far = noise(length, 1);
  const auto voice = noise(length, 2);
  const std::vector<std::int16_t> silence(length, 0);
  for (const std::uint32_t rate : {8000u, 16000u, 48000u}) {
    for (const std::size_t piece : {1u, 100u, 160u, 1031u, 20000u}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, pieces of " << piece);
      EchoRemoval far_only(rate, true);
      const auto a = run(far_only, far, silence, piece);
      EXPECT_EQ(a.others, far);
      EchoRemoval voice_only(rate, true);
      const auto b = run(voice_only, silence, voice, piece);
      EXPECT_EQ(b.self, voice);
      EchoRemoval off(rate, false);
      const auto c = run(off, far, voice, piece);
      EXPECT_EQ(c.others, far);
      EXPECT_EQ(c.self, voice);
    }
  }
  // At a rate the canceller does not take, the audio passes as it is.
  ASSERT_FALSE(EchoRemoval::supports(96000));
  EchoRemoval unsupported(96000, true);
  const auto d = run(unsupported, far, voice, 1031);
  EXPECT_EQ(d.others, far);
  EXPECT_EQ(d.self, voice);
}

double power(const std::vector<std::int16_t>& signal, std::size_t first, std::size_t last) {
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += double(signal[i]) * signal[i];
  return sum / static_cast<double>(last - first);
}

// Speech over a room's echo: the echo goes, the user's voice stays where it
// was said (cleaned "self" lines up with the voice sample for sample), and
// the turns follow who speaks.
TEST(EchoRemovalTest, TakesTheEchoOutAndKeepsTheVoiceInPlace) {
  const unsigned rate = 16000;
  const std::vector<testing::Utterance> far(testing::kFarTalk.begin(), testing::kFarTalk.begin() + 3);
  const auto scene = testing::make_scene(rate, 12.0, far, {{8.0, "I would like to add one thing"}}, {{0.0, 60.0, 3}});
  EchoRemoval stage(rate, true);
  const auto out = run(stage, scene.reference, scene.microphone, 320);
  ASSERT_EQ(out.self.size(), scene.microphone.size());
  // Far side alone, once settled: what is left of the echo.
  const std::size_t from = scene.at(4.0), to = scene.at(7.8);
  const double before = power(scene.microphone, from, to);
  const double after = power(out.self, from, to);
  EXPECT_GT(10 * std::log10(before / after), 20.0);
  // The user's words: the cleaned track minus the voice alone is far below
  // the voice where it lies, which it is not when shifted by a block (the canceller's latency).
  const auto [first, last] = scene.near_speech.at(0);
  auto residual_db = [&](std::ptrdiff_t shift) {
    double voice = 0, rest = 0;
    for (std::size_t i = first; i < last; ++i) {
      const double v = scene.near[i];
      const double d = out.self[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + shift)] - v;
      voice += v * v;
      rest += d * d;
    }
    return 10 * std::log10(rest / voice);
  };
  EXPECT_LT(residual_db(0), -15.0);
  EXPECT_GT(residual_db(128), -3.0);  // a block off
  // Turns: the far side opened one, and the user joined it, each placed
  // where the voice began.
  const auto changes = stage.take_changes();
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().speakers, (dsp::Speakers{true, false}));
  // Placed where the voice began, on the output's timeline.
  EXPECT_NEAR(static_cast<double>(changes.front().since), static_cast<double>(scene.far_speech.front().first),
              0.05 * rate);
  const auto both = std::find_if(changes.begin(), changes.end(),
                                 [](const auto& change) { return change.speakers == dsp::Speakers{true, true}; });
  ASSERT_NE(both, changes.end());
  EXPECT_NEAR(static_cast<double>(both->since), static_cast<double>(first), 0.05 * rate);
}

}  // namespace
}  // namespace quorvel::capture
