// What the benchmarks need beyond the C interface: delivering a prepared
// event of any kind (the C functions only ever emit PermissionsGranted, and
// only through quorvel_start, which also starts a monitor) and registering a
// handler that lives wholly in the core. Built into the benchmark library
// only, beside the C functions, so calls cross a shared-library boundary
// exactly as a C program's do.
#pragma once

#include "quorvel.h"

extern "C" {

// An event built once and delivered many times.
typedef struct bench_event bench_event;

QUORVEL_API bench_event* bench_permissions_granted(void) noexcept;
QUORVEL_API bench_event* bench_error(const char* message) noexcept;
QUORVEL_API void bench_event_free(bench_event* event) noexcept;

// Delivers `event` to the handle's handlers on this thread.
QUORVEL_API void bench_emit(quorvel_handle* handle, const bench_event* event) noexcept;

// Appends a core handler that does nothing: no record, no texts.
QUORVEL_API void bench_on_core_noop(quorvel_handle* handle) noexcept;

}  // extern "C"
