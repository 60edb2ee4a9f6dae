#pragma once

// What test code hands the core, built in one place for every front end's
// tests, the benchmarks and the fuzz targets: an event of any kind from
// loose fields, and the notifications a meeting detector would send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "monitor/monitor_event.hpp"
#include "recorder/event.hpp"

namespace quorvel::testing {

// Every field any kind has; an event takes only its own kind's fields.
struct EventFields {
  std::int32_t kind = 0;
  Text app;
  Text title;
  Path mixed_path;
  Path others_path;
  Path self_path;
  Text message;
  std::vector<Text> speakers;
  std::uint32_t pid = 0;
  std::int32_t permission = 0;
  std::int32_t status = 0;
  std::int32_t capture_kind = 0;
  bool capturing = false;
};

enum class Field { App, Title, MixedPath, OthersPath, SelfPath, Message, Speakers, Pid, Permission, Status, CaptureKind, Capturing };

// The fields of `kind` in the kind's order; empty for a kind that does not
// exist (and for PermissionsGranted, which has none).
std::span<const Field> fields_of(std::int32_t kind);

// The event the fields describe; nullopt when the kind does not exist.
std::optional<Event> make_event(EventFields fields);

MonitorEvent detected(std::string app, std::uint32_t pid = 1);
MonitorEvent ended(std::string app);

}  // namespace quorvel::testing
