/* The records as a C compiler lays them out must match what the library
 * fills in; c_handler.cpp and c_audio_handler.cpp check the same from C++. */
#include <stddef.h>

#include "quorvel.h"

_Static_assert(sizeof(quorvel_event) == 80, "quorvel_event size");
_Static_assert(_Alignof(quorvel_event) == 8, "quorvel_event alignment");
_Static_assert(offsetof(quorvel_event, kind) == 0, "kind");
_Static_assert(offsetof(quorvel_event, app) == 8, "app");
_Static_assert(offsetof(quorvel_event, title) == 16, "title");
_Static_assert(offsetof(quorvel_event, mixed_path) == 24, "mixed_path");
_Static_assert(offsetof(quorvel_event, others_path) == 32, "others_path");
_Static_assert(offsetof(quorvel_event, self_path) == 40, "self_path");
_Static_assert(offsetof(quorvel_event, message) == 48, "message");
_Static_assert(offsetof(quorvel_event, speakers) == 56, "speakers");
_Static_assert(offsetof(quorvel_event, permission) == 64, "permission");
_Static_assert(offsetof(quorvel_event, status) == 68, "status");
_Static_assert(offsetof(quorvel_event, capture_kind) == 72, "capture_kind");
_Static_assert(offsetof(quorvel_event, capturing) == 76, "capturing");

_Static_assert(sizeof(quorvel_audio) == 48, "quorvel_audio size");
_Static_assert(_Alignof(quorvel_audio) == 8, "quorvel_audio alignment");
_Static_assert(offsetof(quorvel_audio, sample_rate) == 0, "sample_rate");
_Static_assert(offsetof(quorvel_audio, frames) == 4, "frames");
_Static_assert(offsetof(quorvel_audio, position) == 8, "position");
_Static_assert(offsetof(quorvel_audio, missed) == 16, "missed");
_Static_assert(offsetof(quorvel_audio, others) == 24, "others");
_Static_assert(offsetof(quorvel_audio, self) == 32, "self");
_Static_assert(offsetof(quorvel_audio, last) == 40, "last");
