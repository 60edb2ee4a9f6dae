#include "dsp/turn_tracker.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quorvel::dsp {
namespace {

// A stretch of frames with the same activity on both sides.
struct Stretch {
  std::size_t frames;
  bool others;
  bool self;
};

struct Reported {
  std::size_t at;  // the frame that reported it
  std::size_t since;
  Speakers speakers;
  bool operator==(const Reported&) const = default;
};

std::vector<Reported> track(const std::vector<Stretch>& stretches) {
  TurnTracker tracker;
  std::vector<Reported> out;
  std::size_t index = 0;
  for (const auto& stretch : stretches) {
    for (std::size_t i = 0; i < stretch.frames; ++i, ++index) {
      if (auto change = tracker.frame(stretch.others, stretch.self)) {
        out.push_back({index, change->since, change->speakers});
      }
    }
  }
  return out;
}

constexpr Speakers kNobody{};
constexpr Speakers kOthers{true, false};
constexpr Speakers kSelf{false, true};
constexpr Speakers kBoth{true, true};

struct Case {
  std::string name;
  std::vector<Stretch> stretches;
  std::vector<Reported> expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TurnTrackerCase : public ::testing::TestWithParam<Case> {};

TEST_P(TurnTrackerCase, ReportsEachChangeOfTheSetOnce) { EXPECT_EQ(track(GetParam().stretches), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Turns, TurnTrackerCase,
    ::testing::Values(
        Case{"BurstUnder150msOpensNothing", {{14, true, false}, {100, false, false}, {14, false, true}, {100, false, false}}, {}},
        Case{"BurstsApartOpenNothing",
             {{10, false, true}, {11, false, false}, {10, false, true}, {11, false, false}, {10, false, true}, {50, false, false}},
             {}},
        Case{"A150msBurstOpensFromItsStart", {{20, false, false}, {15, true, false}, {40, false, false}},
             {{34, 20, kOthers}, {62, 35, kNobody}}},
        Case{"PausesBetweenWordsKeepTheTurn",
             {{30, false, true}, {27, false, false}, {30, false, true}, {28, false, false}},
             {{14, 0, kSelf}, {114, 87, kNobody}}},
        Case{"ShortGapsWithinABurstCount",
             {{8, true, false}, {3, false, false}, {8, true, false}, {40, false, false}},
             {{17, 0, kOthers}, {46, 19, kNobody}}},
        Case{"OverlapGoesThroughBoth",
             {{50, true, false}, {50, true, true}, {50, false, true}, {30, false, false}},
             {{14, 0, kOthers}, {64, 50, kBoth}, {127, 100, kSelf}, {177, 150, kNobody}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::dsp
