#include "capture/recording_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace quorvel::capture {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileComponentTest, KeepsTextAndNeutralisesWhatAPathMustNotHold) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string app;
    std::string safe;
  };
  const Case cases[] = {
      {"Zoom", "Zoom"},
      {"Google Chrome", "Google Chrome"},
      {"Teams (pr" + e_acute + "version)", "Teams (pr" + e_acute + "version)"},
      {"a/b/../c", "a_b_.._c"},
      {".hidden", "_hidden"},
      {"..", "_."},
      {"", "meeting"},
      {std::string("tab\tnl\nnul\0del\x7f", 15), "tab_nl_nul_del_"},
      {"bad\xff\xfe utf\xc3", "bad__ utf_"},
      {"\xed\xa0\x80", "___"},  // an encoded surrogate is not UTF-8
      {std::string(300, 'a'), std::string(kMaxAppBytes, 'a')},
      // Cut between characters, never inside one.
      {std::string(1, 'x') + [&] { std::string s; for (int i = 0; i < 80; ++i) s += e_acute; return s; }(),
       std::string(1, 'x') + [&] { std::string s; for (int i = 0; i < 49; ++i) s += e_acute; return s; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_component(c.app), c.safe) << c.app;
}

class RecordingFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::temp_directory_path() / ("quorvel-files-" + std::to_string(::getpid())); }
  void TearDown() override { fs::remove_all(root_); }

  static std::chrono::system_clock::time_point at_local(int year, int month, int day, int h, int m, int s) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = h;
    local.tm_min = m;
    local.tm_sec = s;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  }
  static RecordingFiles make(const std::string& dir, std::string_view app, std::chrono::system_clock::time_point when) {
    auto made = create_recording_files(dir, app, when);
    if (auto* reason = std::get_if<std::string>(&made)) ADD_FAILURE() << *reason;
    return std::get<RecordingFiles>(std::move(made));
  }

  fs::path root_;
};

TEST_F(RecordingFilesTest, NamedAfterAppAndLocalStartTimeInACreatedDirectory) {
  const std::string dir = (root_ / "new" / "nested").string();
  const auto files = make(dir, "Google Chrome", at_local(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(files.mixed.path, dir + "/Google Chrome_2026-03-04_05-06-07_mixed.wav");
  EXPECT_EQ(files.others.path, dir + "/Google Chrome_2026-03-04_05-06-07_others.wav");
  EXPECT_EQ(files.self.path, dir + "/Google Chrome_2026-03-04_05-06-07_self.wav");
  for (const auto* track : {&files.mixed, &files.others, &files.self}) {
    EXPECT_TRUE(track->fd);
    EXPECT_TRUE(fs::is_regular_file(track->path));
  }
  // An unsafe name stays inside the directory.
  const auto escaped = make(dir, "../../evil", at_local(2026, 3, 4, 5, 6, 7));
  EXPECT_EQ(fs::path(escaped.mixed.path).parent_path(), fs::path(dir));
}

TEST_F(RecordingFilesTest, NeverOverwritesAndMovesAllThreeTracksPastAClash) {
  const std::string dir = root_.string();
  const auto when = at_local(2026, 12, 31, 23, 59, 59);
  const auto first = make(dir, "Zoom", when);
  // Someone else's file where the second recording's "self" track would go.
  const std::string foreign = dir + "/Zoom_2026-12-31_23-59-59-2_self.wav";
  std::ofstream(foreign) << "keep";

  const auto second = make(dir, "Zoom", when);
  EXPECT_EQ(second.mixed.path, dir + "/Zoom_2026-12-31_23-59-59-3_mixed.wav");
  EXPECT_EQ(second.self.path, dir + "/Zoom_2026-12-31_23-59-59-3_self.wav");
  EXPECT_FALSE(fs::exists(dir + "/Zoom_2026-12-31_23-59-59-2_mixed.wav")) << "a half-made set is taken back";
  std::ifstream kept(foreign);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 7);
}

TEST_F(RecordingFilesTest, ReportsWhyAndLeavesNothingWhenTheDirectoryCannotBeMade) {
  fs::create_directories(root_);
  std::ofstream(root_ / "plain-file") << "x";
  const auto made = create_recording_files((root_ / "plain-file" / "sub").string(), "Zoom",
                                           std::chrono::system_clock::now());
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_NE(std::get<std::string>(made).find("cannot create the output directory"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvel::capture
