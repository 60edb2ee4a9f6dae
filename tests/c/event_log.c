#include "event_log.h"

#include <stdlib.h>
#include <string.h>

#include "check.h"

static char *copy(const char *text) {
  if (text == NULL) return NULL;
  const size_t size = strlen(text) + 1;
  char *out = malloc(size);
  CHECK(out != NULL);
  if (out != NULL) memcpy(out, text, size);
  return out;
}

void record_texts(const quorvel_event *event, const char *out[TEXT_FIELDS]) {
  out[0] = event->app;
  out[1] = event->title;
  out[2] = event->mixed_path;
  out[3] = event->others_path;
  out[4] = event->self_path;
  out[5] = event->message;
  out[6] = event->speakers;
}

void tap_callback(const quorvel_event *event, void *user_data) {
  tap *self = user_data;
  ++self->calls;
  event_log *log = self->log;
  if (log->count == LOG_CAPACITY) {
    CHECK(log->count < LOG_CAPACITY);
    return;
  }
  seen_event *seen = &log->seen[log->count++];
  seen->label = self->label;
  seen->record = event;
  seen->kind = event->kind;
  record_texts(event, seen->pointers);
  for (int i = 0; i < TEXT_FIELDS; ++i) seen->texts[i] = copy(seen->pointers[i]);
  seen->numbers[0] = event->permission;
  seen->numbers[1] = event->status;
  seen->numbers[2] = event->capture_kind;
  seen->numbers[3] = event->capturing;
  seen->texts_intact_after_action = 1;
  if (self->then == NULL) return;
  self->then(event, self);
  for (int i = 0; i < TEXT_FIELDS; ++i) {
    if (seen->texts[i] != NULL && strcmp(seen->pointers[i], seen->texts[i]) != 0) seen->texts_intact_after_action = 0;
  }
}

void event_log_clear(event_log *log) {
  for (size_t i = 0; i < log->count; ++i) {
    for (int j = 0; j < TEXT_FIELDS; ++j) free(log->seen[i].texts[j]);
  }
  memset(log, 0, sizeof *log);
}
