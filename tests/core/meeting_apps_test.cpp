#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/meeting_apps.hpp"

namespace quorvel {
namespace {

std::set<std::string> words(std::string_view list) {
  std::set<std::string> out;
  std::istringstream in{std::string(list)};
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// The `code` words of a table cell of the detection doc.
std::set<std::string> code_words(const std::string& cell) {
  std::set<std::string> out;
  for (auto open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
    const auto close = cell.find('`', open + 1);
    out.insert(cell.substr(open + 1, close - open - 1));
    open = close;
  }
  return out;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

TEST(MeetingAppsTest, TheDocsTableIsTheCodesTable) {
  std::ifstream doc(QUORVEL_DETECTION_DOC);
  ASSERT_TRUE(doc);
  struct Row {
    std::set<std::string> binaries, app_ids;
    std::string name, browser;
  };
  std::vector<Row> rows;
  // Its one table whose rows start with code: the apps.
  for (std::string line; std::getline(doc, line);) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::istringstream in(line.substr(1));
    for (std::string cell; std::getline(in, cell, '|');) cells.push_back(trimmed(cell));
    ASSERT_EQ(cells.size(), 4u) << line;
    rows.push_back({code_words(cells[0]), code_words(cells[1]), cells[2], cells[3]});
  }
  ASSERT_EQ(rows.size(), meeting_apps().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& app = meeting_apps()[i];
    EXPECT_EQ(rows[i].name, app.name);
    EXPECT_EQ(rows[i].binaries, words(app.binaries)) << app.name;
    EXPECT_EQ(rows[i].app_ids, words(app.app_ids)) << app.name;
    EXPECT_EQ(rows[i].browser, app.browser ? "yes" : "") << app.name;
  }
}

TEST(MeetingAppsTest, ByBinaryOrAppIdInAnyCase) {
  struct Case {
    const char* binary;
    const char* app_id;
    const char* app;  // nullptr: none
  };
  const Case cases[] = {
      {"zoom", "", "Zoom"},
      {"ZOOM.real", "", "Zoom"},
      {"", "us.zoom.Zoom", "Zoom"},
      {"bwrap", "com.github.IsmaelMartinez.teams_for_linux", "Microsoft Teams"},
      {"", "ORG.MOZILLA.FIREFOX", "Firefox"},
      {"", "zoom-client", "Zoom"},
      {"chromium", "com.slack.Slack", "Chromium"},  // the binary decides first
      {"zoo", "", nullptr},
      {"zoomzoom", "us.zoom", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto* app = find_meeting_app(c.binary, c.app_id);
    EXPECT_EQ(app != nullptr ? std::string(app->name) : "none", c.app != nullptr ? c.app : "none")
        << c.binary << " / " << c.app_id;
  }
  EXPECT_TRUE(find_meeting_app("firefox-esr", "")->browser);
  EXPECT_FALSE(find_meeting_app("teams", "")->browser);
}

}  // namespace
}  // namespace quorvel
