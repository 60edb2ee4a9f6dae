/* The record C callbacks receive: every kind's fields, the texts that
 * cannot be shown, the speakers join, and how records and texts are owned. */
#include <string.h>

#include "check.h"
#include "core_access.h"
#include "event_log.h"
#include "quorvel.h"

static const char *const field_names[TEXT_FIELDS] = {"app",       "title",   "mixed_path", "others_path",
                                                     "self_path", "message", "speakers"};

/* Emits `event` to one fresh callback and returns what it saw. */
static seen_event deliver_one(const core_event *event, event_log *log) {
  quorvel_handle *handle = quorvel_new();
  tap callback = {log, "only", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &callback);
  core_emit(handle, event);
  quorvel_free(handle);
  CHECK_INT(callback.calls, 1);
  seen_event seen = {0};
  if (log->count == 1) seen = log->seen[0];
  return seen;
}

static void every_kind_fills_its_fields_and_zeroes_the_rest(void) {
  static const core_bytes ann_bob[] = {{"Ann", 3}, {"Bob", 3}};
  static const core_bytes solo[] = {{"Solo", 4}};
  static const core_bytes nul_in_second[] = {{"Ann", 3}, {"B\0b", 3}};
  static const core_bytes tab_inside[] = {{"A\tB", 3}, {"", 0}, {"C", 1}};
  static const core_bytes empty_ends[] = {{"", 0}, {"B", 1}, {"", 0}};
  static const struct {
    const char *name;
    core_event event;
    const char *texts[TEXT_FIELDS]; /* app, title, mixed, others, self, message, speakers */
    int32_t numbers[4];             /* permission, status, capture_kind, capturing */
  } cases[] = {
      {"permission status", {.kind = 0, .permission = 1, .status = 2}, {0}, {1, 2, 0, 0}},
      {"permission status, zero codes", {.kind = 0, .permission = 0, .status = 0}, {0}, {0, 0, 0, 0}},
      {"permission status, last codes", {.kind = 0, .permission = 2, .status = 1}, {0}, {2, 1, 0, 0}},
      {"permissions granted", {.kind = 1}, {0}, {0}},
      {"meeting detected, pid dropped", {.kind = 2, .app = CORE_BYTES("Zoom"), .pid = 4294967295u}, {"Zoom"}, {0}},
      {"meeting updated", {.kind = 3, .app = CORE_BYTES("Teams"), .title = CORE_BYTES("Standup")},
       {"Teams", "Standup"}, {0}},
      {"meeting updated, NUL in app only", {.kind = 3, .app = CORE_BYTES("Te\0ams"), .title = CORE_BYTES("Standup")},
       {"", "Standup"}, {0}},
      {"meeting ended", {.kind = 4, .app = CORE_BYTES("Meet")}, {"Meet"}, {0}},
      {"meeting ended, empty app", {.kind = 4, .app = CORE_BYTES("")}, {""}, {0}},
      {"recording started", {.kind = 5, .app = CORE_BYTES("Zoom")}, {"Zoom"}, {0}},
      {"recording ended, NUL at the end", {.kind = 6, .app = CORE_BYTES("Zoom\0")}, {""}, {0}},
      {"recording ready",
       {.kind = 7, .app = CORE_BYTES("Zoom"), .mixed_path = CORE_BYTES("/r/m.wav"),
        .others_path = CORE_BYTES("/r/o.wav"), .self_path = CORE_BYTES("/r/\xc3\xa9.wav")},
       {"Zoom", NULL, "/r/m.wav", "/r/o.wav", "/r/\xc3\xa9.wav"}, {0}},
      {"recording ready, others path not UTF-8",
       {.kind = 7, .app = CORE_BYTES("Zoom"), .mixed_path = CORE_BYTES("m"), .others_path = CORE_BYTES("o\xff"),
        .self_path = CORE_BYTES("s")},
       {"Zoom", NULL, "m", "", "s"}, {0}},
      {"recording ready, NUL in self path",
       {.kind = 7, .app = CORE_BYTES("Zoom"), .mixed_path = CORE_BYTES("m"), .others_path = CORE_BYTES("o"),
        .self_path = CORE_BYTES("s\0x")},
       {"Zoom", NULL, "m", "o", ""}, {0}},
      {"capture status, video on", {.kind = 8, .capture_kind = 1, .capturing = 1}, {0}, {0, 0, 1, 1}},
      {"capture status, audio off", {.kind = 8, .capture_kind = 0, .capturing = 0}, {0}, {0, 0, 0, 0}},
      {"error", {.kind = 9, .message = CORE_BYTES("it broke")}, {NULL, NULL, NULL, NULL, NULL, "it broke"}, {0}},
      {"speakers joined by one TAB", {.kind = 10, .app = CORE_BYTES("Zoom"), .speakers = ann_bob, .speaker_count = 2},
       {"Zoom", NULL, NULL, NULL, NULL, NULL, "Ann\tBob"}, {0}},
      {"no speakers", {.kind = 10, .app = CORE_BYTES("Zoom")}, {"Zoom", NULL, NULL, NULL, NULL, NULL, ""}, {0}},
      {"one speaker", {.kind = 10, .app = CORE_BYTES("Zoom"), .speakers = solo, .speaker_count = 1},
       {"Zoom", NULL, NULL, NULL, NULL, NULL, "Solo"}, {0}},
      {"speakers not escaped", {.kind = 10, .app = CORE_BYTES("Zoom"), .speakers = tab_inside, .speaker_count = 3},
       {"Zoom", NULL, NULL, NULL, NULL, NULL, "A\tB\t\tC"}, {0}},
      {"empty first and last names keep their TABs",
       {.kind = 10, .app = CORE_BYTES("Zoom"), .speakers = empty_ends, .speaker_count = 3},
       {"Zoom", NULL, NULL, NULL, NULL, NULL, "\tB\t"}, {0}},
      {"NUL in one speaker empties the field",
       {.kind = 10, .app = CORE_BYTES("Zoom"), .speakers = nul_in_second, .speaker_count = 2},
       {"Zoom", NULL, NULL, NULL, NULL, NULL, ""}, {0}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    event_log log = {0};
    const seen_event seen = deliver_one(&cases[i].event, &log);
    if (seen.kind != cases[i].event.kind) check_failed(__FILE__, __LINE__, "%s: kind %d", cases[i].name, seen.kind);
    for (int field = 0; field < TEXT_FIELDS; ++field) {
      const char *expected = cases[i].texts[field];
      const char *actual = seen.texts[field];
      if ((expected == NULL) != (actual == NULL) || (expected != NULL && strcmp(expected, actual) != 0)) {
        check_failed(__FILE__, __LINE__, "%s: %s is %s, expected %s", cases[i].name, field_names[field],
                     actual ? actual : "NULL", expected ? expected : "NULL");
      }
    }
    for (int n = 0; n < 4; ++n) {
      if (seen.numbers[n] != cases[i].numbers[n]) {
        check_failed(__FILE__, __LINE__, "%s: integer field %d is %d, expected %d", cases[i].name, n, seen.numbers[n],
                     cases[i].numbers[n]);
      }
    }
    event_log_clear(&log);
  }
}

/* Paths are shown only when they are strict UTF-8. */
static void paths_must_be_strict_utf8(void) {
  static const struct {
    const char *name;
    core_bytes path;
    int valid;
  } cases[] = {
      {"ASCII", CORE_BYTES("/tmp/a"), 1},
      {"two bytes", CORE_BYTES("\xc3\xa9"), 1},
      {"three bytes", CORE_BYTES("\xe2\x82\xac"), 1},
      {"U+FFFF", CORE_BYTES("\xef\xbf\xbf"), 1},
      {"four bytes", CORE_BYTES("\xf0\x9f\x8e\xa4"), 1},
      {"U+10FFFF", CORE_BYTES("\xf4\x8f\xbf\xbf"), 1},
      {"lone 0xFF", CORE_BYTES("\xff"), 0},
      {"lone continuation", CORE_BYTES("\x80"), 0},
      {"overlong slash", CORE_BYTES("\xc0\xaf"), 0},
      {"overlong C1", CORE_BYTES("\xc1\xbf"), 0},
      {"overlong three bytes", CORE_BYTES("\xe0\x80\xaf"), 0},
      {"overlong four bytes", CORE_BYTES("\xf0\x8f\xbf\xbf"), 0},
      {"surrogate", CORE_BYTES("\xed\xa0\x80"), 0},
      {"above U+10FFFF", CORE_BYTES("\xf4\x90\x80\x80"), 0},
      {"F5 lead", CORE_BYTES("\xf5\x80\x80\x80"), 0},
      {"cut short", CORE_BYTES("a\xe2\x82"), 0},
      {"bad second continuation", CORE_BYTES("\xe2\x82\x41"), 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const core_event ready = {.kind = QUORVEL_RECORDING_READY, .app = CORE_BYTES("a"), .mixed_path = cases[i].path,
                              .others_path = CORE_BYTES("o"), .self_path = CORE_BYTES("s")};
    event_log log = {0};
    const seen_event seen = deliver_one(&ready, &log);
    const char *mixed = seen.texts[2];
    const int shown = mixed != NULL && strlen(mixed) == cases[i].path.size &&
                      memcmp(mixed, cases[i].path.data, cases[i].path.size) == 0;
    const int emptied = mixed != NULL && mixed[0] == '\0';
    if (cases[i].valid ? !shown : !emptied) {
      check_failed(__FILE__, __LINE__, "%s: mixed_path %s", cases[i].name, cases[i].valid ? "not shown" : "not empty");
    }
    CHECK_STR(seen.texts[3], "o");
    event_log_clear(&log);
  }
}

/* Several registrations each get a call, in registration order, with their
 * own user_data; the record is built once per delivery and shared. */
static void each_registration_gets_its_own_call(void) {
  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap first = {&log, "first", handle, NULL, 0};
  tap second = {&log, "second", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &first);
  quorvel_on(handle, tap_callback, &second);
  quorvel_on(handle, tap_callback, &first);
  const core_event updated = {.kind = QUORVEL_MEETING_UPDATED, .app = CORE_BYTES("Zoom"), .title = CORE_BYTES("t")};
  core_emit(handle, &updated);
  CHECK_INT(log.count, 3);
  CHECK_INT(first.calls, 2);
  CHECK_INT(second.calls, 1);
  if (log.count == 3) {
    CHECK_STR(log.seen[0].label, "first");
    CHECK_STR(log.seen[1].label, "second");
    CHECK_STR(log.seen[2].label, "first");
    for (size_t i = 0; i < 3; ++i) {
      CHECK_STR(log.seen[i].texts[0], "Zoom");
      CHECK_STR(log.seen[i].texts[1], "t");
      /* Two live texts of one record never share storage. */
      CHECK(log.seen[i].pointers[0] != log.seen[i].pointers[1]);
      /* One record for the whole delivery: built once, read by every callback. */
      CHECK(log.seen[i].record == log.seen[0].record);
      CHECK(log.seen[i].pointers[0] == log.seen[0].pointers[0]);
    }
  }
  quorvel_free(handle);
  event_log_clear(&log);
}

/* A callback that emits again: the nested event reaches every callback
 * before the outer one goes on, with texts of its own, and the outer
 * record's texts survive the nested delivery. */
static void emit_nested_once(const quorvel_event *event, tap *self) {
  (void)event;
  if (self->calls != 1) return;
  const core_event inner = {.kind = QUORVEL_MEETING_ENDED, .app = CORE_BYTES("Zoom")};
  core_emit(self->handle, &inner);
}

static void nested_delivery_keeps_outer_texts(void) {
  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap outer = {&log, "A", handle, emit_nested_once, 0};
  tap after = {&log, "B", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &outer);
  quorvel_on(handle, tap_callback, &after);
  const core_event detected = {.kind = QUORVEL_MEETING_DETECTED, .app = CORE_BYTES("Zoom")};
  core_emit(handle, &detected);

  static const struct {
    const char *label;
    int32_t kind;
  } expected[] = {{"A", QUORVEL_MEETING_DETECTED},
                  {"A", QUORVEL_MEETING_ENDED},
                  {"B", QUORVEL_MEETING_ENDED},
                  {"B", QUORVEL_MEETING_DETECTED}};
  CHECK_INT(log.count, 4);
  for (size_t i = 0; i < log.count && i < 4; ++i) {
    CHECK_STR(log.seen[i].label, expected[i].label);
    CHECK_INT(log.seen[i].kind, expected[i].kind);
    CHECK_STR(log.seen[i].texts[0], "Zoom");
  }
  if (log.count == 4) {
    CHECK(log.seen[0].texts_intact_after_action);
    /* Both nested texts were made while the outer one was alive. */
    CHECK(log.seen[1].pointers[0] != log.seen[0].pointers[0]);
    CHECK(log.seen[2].pointers[0] != log.seen[0].pointers[0]);
  }
  quorvel_free(handle);
  event_log_clear(&log);
}

int main(int argc, char **argv) {
  static const test_case cases[] = {
      {"every_kind_fills_its_fields_and_zeroes_the_rest", every_kind_fills_its_fields_and_zeroes_the_rest},
      {"paths_must_be_strict_utf8", paths_must_be_strict_utf8},
      {"each_registration_gets_its_own_call", each_registration_gets_its_own_call},
      {"nested_delivery_keeps_outer_texts", nested_delivery_keeps_outer_texts},
  };
  return run_tests(cases, sizeof cases / sizeof cases[0], argc, argv);
}
