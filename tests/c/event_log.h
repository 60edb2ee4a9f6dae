/* Callbacks for the C tests: each copies what it saw into a log while the
 * record is still valid, then may act on it. */
#ifndef QUORVEL_TESTS_EVENT_LOG_H
#define QUORVEL_TESTS_EVENT_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel.h"

enum { TEXT_FIELDS = 7, LOG_CAPACITY = 32 };

typedef struct {
  const char *label;                   /* which registration saw it */
  const quorvel_event *record;         /* the record's address, only to compare */
  int32_t kind;
  const char *pointers[TEXT_FIELDS];   /* app, title, mixed_path, others_path, self_path, message, speakers */
  char *texts[TEXT_FIELDS];            /* copies; NULL where the pointer was NULL */
  int32_t numbers[4];                  /* permission, status, capture_kind, capturing */
  int texts_intact_after_action;       /* the texts still read the same once `then` returned */
} seen_event;

typedef struct {
  seen_event seen[LOG_CAPACITY];
  size_t count;
} event_log;

/* The user_data of tap_callback. */
typedef struct tap tap;
struct tap {
  event_log *log;
  const char *label;
  quorvel_handle *handle;
  /* Optional; runs after the event is logged, while the record is valid. */
  void (*then)(const quorvel_event *event, tap *self);
  int calls;
};

void tap_callback(const quorvel_event *event, void *user_data);

/* The seven text pointers of a record, in record order. */
void record_texts(const quorvel_event *event, const char *out[TEXT_FIELDS]);

/* Frees the copies and empties the log. */
void event_log_clear(event_log *log);

#endif
