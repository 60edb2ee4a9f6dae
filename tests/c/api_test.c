/* The ten functions from C: lifetime, registration, settings, and the
 * monitoring calls. */
#define _POSIX_C_SOURCE 200809L

#include <string.h>
#include <time.h>

#include "check.h"
#include "core_access.h"
#include "event_log.h"
#include "quorvel.h"

static const char kNoTap[] = "system audio tap not yet implemented on this platform";

static void sleep_ms(long ms) {
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static void version_is_one_static_text(void) {
  const char *version = quorvel_version();
  CHECK_STR(version, QUORVEL_VERSION);
  CHECK(quorvel_version() == version);
}

static void free_releases_the_listener_at_once(void) {
  quorvel_free(NULL);

  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap callback = {&log, "t", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &callback);
  core_watch *watch = core_watch_new(handle);
  CHECK(core_watch_alive(watch));
  quorvel_free(handle);
  CHECK(!core_watch_alive(watch));
  CHECK_INT(callback.calls, 0);
  core_watch_free(watch);
}

static core_watch *freed_watch;

static void free_own_handle(const quorvel_event *event, tap *self) {
  if (event->kind != QUORVEL_ERROR) return;
  quorvel_free(self->handle);
  /* The call that delivers this event still holds the listener. */
  CHECK(core_watch_alive(freed_watch));
}

static void free_inside_callback_ends_the_callbacks_at_once(void) {
  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap callback = {&log, "t", handle, free_own_handle, 0};
  tap later = {&log, "later", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &callback);
  quorvel_on(handle, tap_callback, &later);
  freed_watch = core_watch_new(handle);
  core_feed_detected(handle, "Zoom");
  quorvel_record(handle);
  CHECK(!core_watch_alive(freed_watch));
  /* MeetingDetected to both, then the Error to the first only: after the
   * free, not even the rest of that delivery runs. */
  CHECK_INT(log.count, 3);
  CHECK_INT(later.calls, 1);
  core_watch_free(freed_watch);
  event_log_clear(&log);
}

static void no_audio(const quorvel_audio *chunk, void *user_data) {
  (void)chunk;
  (void)user_data;
}

static void null_callback_is_ignored(void) {
  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  quorvel_on(handle, NULL, &log);
  CHECK_INT(quorvel_on_audio(handle, NULL, &log), -1);
  CHECK_INT(quorvel_on_audio(handle, no_audio, &log), 0);
  tap callback = {&log, "t", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &callback);
  CHECK_INT(quorvel_start(handle), 0);
  quorvel_stop(handle);
  CHECK_INT(callback.calls, 1);
  quorvel_free(handle);
  event_log_clear(&log);
}

static tap *registered_late;

static void register_once(const quorvel_event *event, tap *self) {
  (void)event;
  if (self->calls == 1) quorvel_on(self->handle, tap_callback, registered_late);
}

static void on_inside_callback_reaches_later_deliveries_only(void) {
  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap registering = {&log, "registering", handle, register_once, 0};
  tap late = {&log, "late", handle, NULL, 0};
  registered_late = &late;
  quorvel_on(handle, tap_callback, &registering);
  core_feed_detected(handle, "Zoom");
  CHECK_INT(late.calls, 0);
  quorvel_record(handle);
  CHECK_INT(registering.calls, 2);
  CHECK_INT(late.calls, 1);
  quorvel_free(handle);
  event_log_clear(&log);
}

static void output_dir_keeps_valid_text_and_ignores_the_rest(void) {
  static const struct {
    const char *path; /* NULL: a null pointer */
    const char *stored;
  } steps[] = {
      {"/srv/recordings", "/srv/recordings"},
      {"relative/dir", "relative/dir"},
      {"\xff", "relative/dir"},
      {NULL, "relative/dir"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xed\xa0\x80", "caf\xc3\xa9"},
      {"", ""},
  };
  quorvel_handle *handle = quorvel_new();
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    quorvel_set_output_dir(handle, steps[i].path);
    char stored[64];
    core_output_dir(handle, stored, sizeof stored);
    CHECK_STR(stored, steps[i].stored);
  }

  char buffer[] = "/tmp/mine";
  quorvel_set_output_dir(handle, buffer);
  memset(buffer, 'x', sizeof buffer - 1);
  char stored[64];
  core_output_dir(handle, stored, sizeof stored);
  CHECK_STR(stored, "/tmp/mine");
  quorvel_free(handle);
}

static void sample_rate_stores_any_value(void) {
  quorvel_handle *handle = quorvel_new();
  CHECK_INT(core_sample_rate(handle), 16000);
  static const uint32_t rates[] = {0, 4294967295u, 48000};
  for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
    quorvel_set_sample_rate(handle, rates[i]);
    CHECK_INT(core_sample_rate(handle), rates[i]);
  }
  quorvel_free(handle);
}

/* Only the three names are formats; anything else is refused and changes nothing. */
static void format_is_set_only_to_a_known_name(void) {
  quorvel_handle *handle = quorvel_new();
  CHECK_STR(core_format(handle), "wav");
  static const struct {
    const char *format;
    int32_t result;
    const char *stored;
  } steps[] = {
      {"flac", 0, "flac"}, {"mp3", -1, "flac"}, {NULL, -1, "flac"},   {"opus", 0, "opus"},
      {"OPUS", -1, "opus"}, {"", -1, "opus"},   {"wav ", -1, "opus"}, {"wav", 0, "wav"},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    CHECK_INT(quorvel_set_format(handle, steps[i].format), steps[i].result);
    CHECK_STR(core_format(handle), steps[i].stored);
  }
  quorvel_free(handle);
}

static void auto_record_twice_records_once_per_meeting(void) {
  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap callback = {&log, "t", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &callback);
  CHECK(!core_auto_record_on(handle));
  quorvel_auto_record(handle);
  quorvel_auto_record(handle);
  CHECK(core_auto_record_on(handle));
  core_feed_detected(handle, "Zoom");
  CHECK_INT(log.count, 2);
  if (log.count == 2) {
    CHECK_INT(log.seen[0].kind, QUORVEL_MEETING_DETECTED);
    CHECK_INT(log.seen[1].kind, QUORVEL_ERROR);
    CHECK_STR(log.seen[1].texts[5], kNoTap);
  }
  quorvel_free(handle);
  event_log_clear(&log);
}

static void start_stop_and_record_deliver_on_the_calling_thread(void) {
  quorvel_handle *quiet = quorvel_new();
  CHECK_INT(quorvel_start(quiet), 0);
  quorvel_stop(quiet);
  quorvel_free(quiet);

  event_log log = {0};
  quorvel_handle *handle = quorvel_new();
  tap callback = {&log, "t", handle, NULL, 0};
  quorvel_on(handle, tap_callback, &callback);

  quorvel_stop(handle); /* never started: nothing happens */
  CHECK_INT(log.count, 0);

  CHECK_INT(quorvel_start(handle), 0);
  CHECK_INT(log.count, 1);
  CHECK_INT(quorvel_start(handle), 0);
  CHECK_INT(log.count, 2);
  for (size_t i = 0; i < log.count; ++i) {
    CHECK_INT(log.seen[i].kind, QUORVEL_PERMISSIONS_GRANTED);
    for (int field = 0; field < TEXT_FIELDS; ++field) CHECK(log.seen[i].pointers[field] == NULL);
    for (int n = 0; n < 4; ++n) CHECK_INT(log.seen[i].numbers[n], 0);
  }

  quorvel_record(handle); /* no meeting */
  CHECK_INT(log.count, 2);
  core_feed_detected(handle, "Zoom");
  quorvel_record(handle);
  CHECK_INT(log.count, 4);
  if (log.count == 4) {
    CHECK_INT(log.seen[3].kind, QUORVEL_ERROR);
    CHECK_STR(log.seen[3].texts[5], kNoTap);
    CHECK(log.seen[3].pointers[0] == NULL);
  }

  quorvel_stop(handle);
  quorvel_stop(handle);
  CHECK_INT(log.count, 4);
  core_feed_ended(handle, "Zoom");
  quorvel_record(handle); /* meeting over */
  CHECK_INT(log.count, 5);
  quorvel_free(handle);
  event_log_clear(&log);
}

static void stopped_listener_leaves_no_thread_behind(void) {
  quorvel_handle *handle = quorvel_new();
  core_watch *watch = core_watch_new(handle);
  CHECK_INT(quorvel_start(handle), 0);
  /* Counted after the start: a sanitizer may add a thread of its own with
   * the first thread the process creates. */
  const int with_worker = thread_count();
  /* The worker names itself as it begins. */
  for (int waited = 0; waited < 5000 && threads_named("quorvel-monitor") == 0; waited += 10) sleep_ms(10);
  CHECK_INT(threads_named("quorvel-monitor"), 1);
  quorvel_stop(handle);
  quorvel_free(handle);
  /* The worker notices the stop at its next wake-up, 300 ms at most; allow
   * a slow machine plenty more. */
  for (int waited = 0; waited < 5000 && (thread_count() >= with_worker || core_watch_alive(watch)); waited += 10) {
    sleep_ms(10);
  }
  CHECK_INT(thread_count(), with_worker - 1);
  CHECK_INT(threads_named("quorvel-monitor"), 0);
  CHECK(!core_watch_alive(watch));
  core_watch_free(watch);
}

int main(int argc, char **argv) {
  /* Threads are counted first, before other cases leave workers winding down. */
  static const test_case cases[] = {
      {"stopped_listener_leaves_no_thread_behind", stopped_listener_leaves_no_thread_behind},
      {"version_is_one_static_text", version_is_one_static_text},
      {"free_releases_the_listener_at_once", free_releases_the_listener_at_once},
      {"free_inside_callback_ends_the_callbacks_at_once", free_inside_callback_ends_the_callbacks_at_once},
      {"null_callback_is_ignored", null_callback_is_ignored},
      {"on_inside_callback_reaches_later_deliveries_only", on_inside_callback_reaches_later_deliveries_only},
      {"output_dir_keeps_valid_text_and_ignores_the_rest", output_dir_keeps_valid_text_and_ignores_the_rest},
      {"sample_rate_stores_any_value", sample_rate_stores_any_value},
      {"format_is_set_only_to_a_known_name", format_is_set_only_to_a_known_name},
      {"auto_record_twice_records_once_per_meeting", auto_record_twice_records_once_per_meeting},
      {"start_stop_and_record_deliver_on_the_calling_thread", start_stop_and_record_deliver_on_the_calling_thread},
  };
  return run_tests(cases, sizeof cases / sizeof cases[0], argc, argv);
}
