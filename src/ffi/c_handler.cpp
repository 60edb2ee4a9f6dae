#include "ffi/c_handler.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"
#include "ffi/fatal.hpp"
#include "common/utf8.hpp"

// The record is part of the ABI; a change here breaks every C program.
static_assert(sizeof(quorvel_event) == 80);
static_assert(alignof(quorvel_event) == 8);
static_assert(offsetof(quorvel_event, kind) == 0);
static_assert(offsetof(quorvel_event, app) == 8);
static_assert(offsetof(quorvel_event, title) == 16);
static_assert(offsetof(quorvel_event, mixed_path) == 24);
static_assert(offsetof(quorvel_event, others_path) == 32);
static_assert(offsetof(quorvel_event, self_path) == 40);
static_assert(offsetof(quorvel_event, message) == 48);
static_assert(offsetof(quorvel_event, speakers) == 56);
static_assert(offsetof(quorvel_event, permission) == 64);
static_assert(offsetof(quorvel_event, status) == 68);
static_assert(offsetof(quorvel_event, capture_kind) == 72);
static_assert(offsetof(quorvel_event, capturing) == 76);
static_assert(std::is_standard_layout_v<quorvel_event>);

namespace quorvel::ffi {
namespace {

// The NUL-terminated copies one record points to, all in one heap block
// that is freed when the callback has returned: one allocation per record
// (not one per text), none for a kind without texts. The kind's texts are
// collected first, then place() sizes the block and copies them in.
class RecordTexts {
 public:
  // `text`, or "" when it holds a NUL of its own (a C reader would silently
  // see it cut short).
  void text(const char*& field, std::string_view text) { add(field, has_nul(text) ? std::string_view{} : text); }

  void path(const char*& field, std::string_view path) {
    text(field, is_valid_utf8(path) ? path : std::string_view{});
  }

  // The names separated by one TAB, written straight into the block.
  void joined(const char*& field, const std::vector<Text>& names) {
    std::size_t size = names.empty() ? 0 : names.size() - 1;
    for (const auto& name : names) {
      if (has_nul(name)) return add(field, {});
      size += name.size();
    }
    pieces_[count_++] = {&field, {}, &names, size};
  }

  // Points every collected field at its own copy, empty ones included, so
  // that no two fields of a record share storage.
  void place() {
    if (count_ == 0) return;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count_; ++i) total += pieces_[i].size + 1;
    block_ = std::make_unique_for_overwrite<char[]>(total);
    char* at = block_.get();
    for (std::size_t i = 0; i < count_; ++i) {
      const Piece& piece = pieces_[i];
      *piece.field = at;
      // std::copy, not memcpy: an empty view's data may be null.
      at = piece.names == nullptr ? std::copy(piece.bytes.begin(), piece.bytes.end(), at) : join(*piece.names, at);
      *at++ = '\0';
    }
  }

 private:
  struct Piece {
    const char** field;
    std::string_view bytes;
    const std::vector<Text>* names;  // set for the speakers, joined at place()
    std::size_t size;
  };

  static bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

  void add(const char*& field, std::string_view bytes) { pieces_[count_++] = {&field, bytes, nullptr, bytes.size()}; }

  static char* join(const std::vector<Text>& names, char* at) {
    for (const auto& name : names) {
      // By position, not by bytes written: a leading empty name still takes its TAB.
      if (&name != &names.front()) *at++ = '\t';
      at = std::copy(name.begin(), name.end(), at);
    }
    return at;
  }

  // At most four texts (RecordingReady); left unset until added.
  std::array<Piece, 4> pieces_;
  std::size_t count_ = 0;
  std::unique_ptr<char[]> block_;
};

}  // namespace

void CHandler::operator()(const Event& event) const {
  guarded([&] {
    quorvel_event record{};
    record.kind = static_cast<std::int32_t>(event.kind());
    RecordTexts texts;
    std::visit(Overloaded{
                   [&](const events::PermissionStatus& e) {
                     record.permission = static_cast<std::int32_t>(e.permission);
                     record.status = static_cast<std::int32_t>(e.status);
                   },
                   [](const events::PermissionsGranted&) {},
                   [&](const events::MeetingDetected& e) { texts.text(record.app, e.app); },
                   [&](const events::MeetingUpdated& e) {
                     texts.text(record.app, e.app);
                     texts.text(record.title, e.title);
                   },
                   [&](const events::MeetingEnded& e) { texts.text(record.app, e.app); },
                   [&](const events::RecordingStarted& e) { texts.text(record.app, e.app); },
                   [&](const events::RecordingEnded& e) { texts.text(record.app, e.app); },
                   [&](const events::RecordingReady& e) {
                     texts.text(record.app, e.app);
                     texts.path(record.mixed_path, e.mixed_path);
                     texts.path(record.others_path, e.others_path);
                     texts.path(record.self_path, e.self_path);
                   },
                   [&](const events::CaptureStatus& e) {
                     record.capture_kind = static_cast<std::int32_t>(e.capture_kind);
                     record.capturing = e.capturing ? 1 : 0;
                   },
                   [&](const events::Error& e) { texts.text(record.message, e.message); },
                   [&](const events::SpeakerChanged& e) {
                     texts.text(record.app, e.app);
                     texts.joined(record.speakers, e.speakers);
                   },
               },
               event.payload());
    texts.place();
    // C++ code behind a C callback may throw; nothing sensible can go on
    // from a callback that did not return, and the C frames it would unwind
    // through have no cleanups: end the process, saying so.
    shield([&] { callback_(&record, user_data_); },
           [] { fatal_with_current_exception("exception thrown by a callback"); });
  });
}

}  // namespace quorvel::ffi
