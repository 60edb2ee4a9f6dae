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
#include "common/utf8.hpp"
#include "ffi/fatal.hpp"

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

// The texts of one record, for the length of one delivery. A text is the
// event's own bytes (the core's texts end in a NUL), or "" when it holds a
// NUL of its own (a C reader would silently see it cut short) or, for a
// path, when it is not valid UTF-8. Each "" is a byte of its own, so no two
// fields of a record share storage. Only the speakers are copied, joined by
// TAB: into a buffer on the stack, or one heap block past its size.
class RecordTexts {
 public:
  void text(const char*& field, const Text& text) { field = has_nul(text) ? empty() : text.c_str(); }

  void path(const char*& field, const Path& path) {
    field = is_valid_utf8(path) && !has_nul(path) ? path.c_str() : empty();
  }

  void joined(const char*& field, const std::vector<Text>& names) {
    std::size_t size = names.empty() ? 0 : names.size() - 1;
    for (const auto& name : names) {
      if (has_nul(name)) {
        field = empty();
        return;
      }
      size += name.size();
    }
    char* at = inline_.data();
    if (size >= inline_.size()) {
      block_ = std::make_unique_for_overwrite<char[]>(size + 1);
      at = block_.get();
    }
    field = at;
    for (const auto& name : names) {
      // By position, not by bytes written: a leading empty name still takes its TAB.
      if (&name != &names.front()) *at++ = '\t';
      at = std::copy(name.begin(), name.end(), at);
    }
    *at = '\0';
  }

 private:
  static bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

  const char* empty() noexcept { return &empties_[used_empties_++]; }

  // At most four texts per record (RecordingReady).
  std::array<char, 4> empties_{};
  std::size_t used_empties_ = 0;
  std::array<char, 256> inline_;
  std::unique_ptr<char[]> block_;
};

void fill(quorvel_event& record, RecordTexts& texts, const Event& event) {
  record.kind = static_cast<std::int32_t>(event.kind());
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
}

}  // namespace

void CCallbacks::add(quorvel_callback callback, void* user_data) {
  std::lock_guard lock(adding_);
  const std::size_t count = count_.load(std::memory_order_relaxed);
  if (count < capacity_) {
    // Past the published count: no delivery reads this entry yet.
    tables_.back()[count] = {callback, user_data};
  } else {
    // Everything that can fail comes first, so a failure changes nothing.
    const std::size_t capacity = std::max<std::size_t>(4, capacity_ * 2);
    tables_.reserve(tables_.size() + 1);
    auto grown = std::make_unique_for_overwrite<Entry[]>(capacity);
    std::copy_n(table_.load(std::memory_order_relaxed), count, grown.get());
    grown[count] = {callback, user_data};
    capacity_ = capacity;
    table_.store(grown.get(), std::memory_order_release);
    tables_.push_back(std::move(grown));
  }
  count_.store(count + 1, std::memory_order_release);
}

void CCallbacks::operator()(const Event& event) const {
  const std::size_t count = count_.load(std::memory_order_acquire);
  if (count == 0) return;
  const Entry* const table = table_.load(std::memory_order_acquire);
  guarded([&] {
    quorvel_event record{};
    RecordTexts texts;
    fill(record, texts, event);
    for (std::size_t i = 0; i < count; ++i) {
      if (closed_.load(std::memory_order_relaxed)) return;
      const Entry entry = table[i];
      // C++ code behind a C callback may throw; nothing sensible can go on
      // from a callback that did not return, and the C frames it would
      // unwind through have no cleanups: end the process, saying so.
      shield([&] { entry.callback(&record, entry.user_data); },
             [] { fatal_with_current_exception("exception thrown by a callback"); });
    }
  });
}

}  // namespace quorvel::ffi
