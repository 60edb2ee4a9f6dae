#include <gtest/gtest.h>

#include <string>

#include "common/utf8.hpp"
#include "monitor/meeting_title.hpp"

namespace quorvel {
namespace {

TEST(MeetingTitleTest, OneCleanLineOrNothing) {
  struct Case {
    std::string raw;
    std::string title;
  };
  const Case cases[] = {
      {"Weekly sync - Room 7", "Weekly sync - Room 7"},
      {"  Weekly\n\tsync \r\n- Room 7 \n", "Weekly sync - Room 7"},
      {"Stand\x01up\x7f\xc2\x85\xc2\x9f!", "Standup!"},                 // C0, DEL, C1
      {"one\xe2\x80\xa8two\xe2\x80\xa9three", "onetwothree"},             // line and paragraph separators
      // Every bidirectional control: embeddings, overrides, isolates, their pops.
      {"a\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
       "b\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9" "c", "abc"},
      // Their neighbours stay: U+2027, U+202F, U+2065 (unassigned), U+206A.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\x89", "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\x89"},
      {"bad\xff\xc0\xaf\xed\xa0\x80 bytes\xe2\x98", "bad bytes"},       // invalid, overlong, surrogate, cut short
      {"../../etc/passwd", "../../etc/passwd"},                          // a title never reaches a path
      {"RecordStream", ""},
      {"  playback ", ""},
      {"Audio Stream", ""},
      {"record", ""},
      {"", ""},
      {"\n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_title(c.raw), c.title) << c.raw;
}

TEST(MeetingTitleTest, CappedBetweenCharacters) {
  // 199 bytes, then a 3-byte character that would end past the cap.
  const std::string raw = std::string(199, 'a') + "\xe2\x98\x95" + "tail";
  const auto title = meeting_title(raw);
  EXPECT_EQ(title, std::string(199, 'a'));
  EXPECT_TRUE(is_valid_utf8(title));
  EXPECT_EQ(meeting_title(std::string(500, 'b')).size(), kMaxTitleBytes);
}

}  // namespace
}  // namespace quorvel
