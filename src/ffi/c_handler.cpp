#include "ffi/c_handler.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ffi/fatal.hpp"
#include "ffi/utf8.hpp"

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

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17, used for the fuzz build).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The NUL-terminated copies one record points to, freed together when the
// callback has returned. One allocation per text; at most four per record
// (RecordingReady).
class RecordTexts {
 public:
  // `text` followed by NUL, or "" when `text` holds a NUL of its own (a C
  // reader would silently see it cut short).
  const char* text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return empty();
    char* out = allocate(text.size());
    std::copy(text.begin(), text.end(), out);
    return out;
  }

  const char* path(std::string_view path) { return is_valid_utf8(path) ? text(path) : empty(); }

  // The names separated by one TAB, built in place rather than joined first.
  const char* joined(const std::vector<Text>& names) {
    std::size_t size = names.empty() ? 0 : names.size() - 1;
    for (const auto& name : names) {
      if (name.find('\0') != Text::npos) return empty();
      size += name.size();
    }
    char* out = allocate(size);
    char* at = out;
    for (const auto& name : names) {
      // By position, not by bytes written: a leading empty name still takes its TAB.
      if (&name != &names.front()) *at++ = '\t';
      at = std::copy(name.begin(), name.end(), at);
    }
    return out;
  }

 private:
  // Its own buffer, not a shared "": every field of every record is fresh.
  // (Never a memcpy from an empty view either: its data may be null.)
  const char* empty() { return allocate(0); }

  char* allocate(std::size_t size) {
    auto& slot = owned_.at(count_++);
    slot = std::make_unique_for_overwrite<char[]>(size + 1);
    slot[size] = '\0';
    return slot.get();
  }

  std::array<std::unique_ptr<char[]>, 4> owned_;
  std::size_t count_ = 0;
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
                   [&](const events::MeetingDetected& e) { record.app = texts.text(e.app); },
                   [&](const events::MeetingUpdated& e) {
                     record.app = texts.text(e.app);
                     record.title = texts.text(e.title);
                   },
                   [&](const events::MeetingEnded& e) { record.app = texts.text(e.app); },
                   [&](const events::RecordingStarted& e) { record.app = texts.text(e.app); },
                   [&](const events::RecordingEnded& e) { record.app = texts.text(e.app); },
                   [&](const events::RecordingReady& e) {
                     record.app = texts.text(e.app);
                     record.mixed_path = texts.path(e.mixed_path);
                     record.others_path = texts.path(e.others_path);
                     record.self_path = texts.path(e.self_path);
                   },
                   [&](const events::CaptureStatus& e) {
                     record.capture_kind = static_cast<std::int32_t>(e.capture_kind);
                     record.capturing = e.capturing ? 1 : 0;
                   },
                   [&](const events::Error& e) { record.message = texts.text(e.message); },
                   [&](const events::SpeakerChanged& e) {
                     record.app = texts.text(e.app);
                     record.speakers = texts.joined(e.speakers);
                   },
               },
               event.payload());
    callback_(&record, user_data_);
  });
}

}  // namespace quorvel::ffi
