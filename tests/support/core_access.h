/* Test-only C access to the core behind a handle: emit any event, feed
 * meeting notifications, read the settings, see when the listener is gone.
 * Linked into test programs, benchmarks and fuzz targets only. Exported
 * like the C functions, so that a benchmark library built with it offers
 * both across one shared-library boundary. */
#ifndef QUORVEL_TESTS_CORE_ACCESS_H
#define QUORVEL_TESTS_CORE_ACCESS_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes with an explicit length, so a text can hold NUL or invalid UTF-8. */
typedef struct {
  const char *data;
  size_t size;
} core_bytes;

/* For initialisers: the literal without its terminating NUL. */
#define CORE_BYTES(literal) \
  { literal, sizeof(literal) - 1 }

/* An event to emit: the fields that `kind` does not use are ignored. */
typedef struct {
  int32_t kind;
  core_bytes app, title, mixed_path, others_path, self_path, message;
  const core_bytes *speakers;
  size_t speaker_count;
  uint32_t pid;
  int32_t permission, status, capture_kind, capturing;
} core_event;

/* Delivers the event to the handle's callbacks on this thread. A kind that
 * does not exist arrives as an Error event naming it. */
QUORVEL_API void core_emit(quorvel_handle *handle, const core_event *event);

/* An event built once and delivered many times, so a benchmark measures
 * the delivery alone. */
typedef struct core_prepared core_prepared;
QUORVEL_API core_prepared *core_prepare(const core_event *event);
QUORVEL_API void core_emit_prepared(quorvel_handle *handle, const core_prepared *event);
QUORVEL_API void core_prepared_free(core_prepared *event);

/* Appends a handler that lives wholly in the core and does nothing: no
 * record, no texts. */
QUORVEL_API void core_on_noop(quorvel_handle *handle);

/* Appends a handler that fails inside the core, as a corrupt internal state
 * would (a quorvel::InternalError with `message`), on events of `kind`. */
QUORVEL_API void core_on_failing(quorvel_handle *handle, int32_t kind, const char *message);

/* Meeting notifications, as a detector would hand them to the listener. */
QUORVEL_API void core_feed_detected(quorvel_handle *handle, const char *app);
QUORVEL_API void core_feed_ended(quorvel_handle *handle, const char *app);

/* The stored output directory, copied into `out` (NUL-terminated, cut to
 * fit); returns its full length. */
QUORVEL_API size_t core_output_dir(quorvel_handle *handle, char *out, size_t size);
QUORVEL_API uint32_t core_sample_rate(quorvel_handle *handle);
/* The stored file format's name ("wav", "flac", "opus"), static. */
QUORVEL_API const char *core_format(quorvel_handle *handle);
QUORVEL_API int core_auto_record_on(quorvel_handle *handle);

/* Observes whether the handle's listener still exists, without keeping it. */
typedef struct core_watch core_watch;
QUORVEL_API core_watch *core_watch_new(quorvel_handle *handle);
QUORVEL_API int core_watch_alive(const core_watch *watch);
QUORVEL_API void core_watch_free(core_watch *watch);

#ifdef __cplusplus
}
#endif

#endif
