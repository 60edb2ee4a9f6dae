// The exported functions: argument checks, then the Recorder operation
// of the same name. Each fails only by aborting. quorvel_start and
// quorvel_record run callbacks, so they are not noexcept: a thread cancelled
// or exiting inside a callback unwinds through them.

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "capture/encoder.hpp"
#include "ffi/c_audio_handler.hpp"
#include "ffi/c_handler.hpp"
#include "ffi/fatal.hpp"
#include "ffi/handle.hpp"
#include "common/utf8.hpp"
#include "quorvel.h"

static_assert(std::string_view(QUORVEL_VERSION) == QUORVEL_PROJECT_VERSION,
              "quorvel.h and the project disagree on the version");

namespace {

using quorvel::Recorder;
using quorvel::ffi::CCallbacks;
using quorvel::ffi::fatal;
using quorvel::ffi::guarded;

Recorder& recorder_of(quorvel_handle* handle, const char* function) noexcept {
  if (handle == nullptr) fatal("null handle", function);
  return *handle->recorder;
}

// A share held for the length of a call that delivers events, so that a
// callback which frees the handle does not destroy the Recorder under the
// delivery; it is then destroyed when the call returns.
std::shared_ptr<Recorder> share_of(quorvel_handle* handle, const char* function) noexcept {
  if (handle == nullptr) fatal("null handle", function);
  return handle->recorder;
}

// The handle's callback table, registered with its Recorder on first use:
// idle handles without callbacks do without it. A table is registered before
// it is published, so a callback added to it is in a table that deliveries
// reach. Two threads adding the first callback at once may both register
// one; the table published first gets every callback, the other stays empty
// (a delivery skips it at once).
CCallbacks& callbacks_of(quorvel_handle& handle) {
  CCallbacks* published = handle.callbacks.load(std::memory_order_acquire);
  if (published != nullptr) return *published;
  auto made = std::make_unique<CCallbacks>();
  CCallbacks* const registered = made.get();
  handle.recorder->on(std::move(made));
  if (handle.callbacks.compare_exchange_strong(published, registered, std::memory_order_acq_rel)) return *registered;
  return *published;
}

}  // namespace

extern "C" {

QUORVEL_API quorvel_handle* quorvel_new(void) noexcept {
  return guarded([] {
    auto handle = std::make_unique<quorvel_handle>();
    handle->recorder = Recorder::create();
    return handle.release();
  });
}

QUORVEL_API void quorvel_free(quorvel_handle* handle) noexcept {
  if (handle == nullptr) return;
  std::unique_ptr<quorvel_handle> owned(handle);
  // The caller may free every user_data once this returns: call no callback
  // from now on, and let callbacks running on the library's threads finish
  // first. Then this handle's share goes (destructors do not throw).
  if (CCallbacks* callbacks = owned->callbacks.load(std::memory_order_acquire)) callbacks->close();
  owned->recorder->close();
}

QUORVEL_API void quorvel_on(quorvel_handle* handle, quorvel_callback callback, void* user_data) noexcept {
  if (handle == nullptr) fatal("null handle", "quorvel_on");
  // A null function would only crash later, at the first event.
  if (callback == nullptr) return;
  guarded([&] { callbacks_of(*handle).add(callback, user_data); });
}

QUORVEL_API int32_t quorvel_on_audio(quorvel_handle* handle, quorvel_audio_callback callback,
                                     void* user_data) noexcept {
  Recorder& recorder = recorder_of(handle, "quorvel_on_audio");
  if (callback == nullptr) return -1;
  guarded([&] { recorder.on_audio(std::make_unique<quorvel::ffi::CAudioHandler>(callback, user_data)); });
  return 0;
}

QUORVEL_API int32_t quorvel_set_format(quorvel_handle* handle, const char* format) noexcept {
  Recorder& recorder = recorder_of(handle, "quorvel_set_format");
  if (format == nullptr) return -1;
  const auto known = quorvel::capture::format_named(format);
  if (!known) return -1;
  guarded([&] { recorder.set_format(*known); });
  return 0;
}

QUORVEL_API void quorvel_set_echo_removal(quorvel_handle* handle, int32_t enabled) noexcept {
  Recorder& recorder = recorder_of(handle, "quorvel_set_echo_removal");
  guarded([&] { recorder.set_echo_removal(enabled != 0); });
}

QUORVEL_API void quorvel_auto_record(quorvel_handle* handle) noexcept {
  recorder_of(handle, "quorvel_auto_record").auto_record();
}

QUORVEL_API void quorvel_set_output_dir(quorvel_handle* handle, const char* path) noexcept {
  // An unusable path is dropped before the handle is looked at.
  if (path == nullptr) return;
  const std::string_view bytes(path, std::strlen(path));
  if (!quorvel::is_valid_utf8(bytes)) return;
  Recorder& recorder = recorder_of(handle, "quorvel_set_output_dir");
  guarded([&] { recorder.set_output_dir(bytes); });
}

QUORVEL_API void quorvel_set_sample_rate(quorvel_handle* handle, uint32_t hz) noexcept {
  Recorder& recorder = recorder_of(handle, "quorvel_set_sample_rate");
  guarded([&] { recorder.set_sample_rate(hz); });
}

QUORVEL_API const char* quorvel_version(void) noexcept { return QUORVEL_VERSION; }

QUORVEL_API int32_t quorvel_start(quorvel_handle* handle) {
  auto recorder = share_of(handle, "quorvel_start");
  // The error is dropped unread: C callers only learn success or failure.
  return guarded([&] { return recorder->start().ok() ? 0 : -1; });
}

QUORVEL_API void quorvel_stop(quorvel_handle* handle) noexcept {
  Recorder& recorder = recorder_of(handle, "quorvel_stop");
  guarded([&] { recorder.stop(); });
}

QUORVEL_API void quorvel_record(quorvel_handle* handle) {
  auto recorder = share_of(handle, "quorvel_record");
  guarded([&] { recorder->record(); });
}

}  // extern "C"
