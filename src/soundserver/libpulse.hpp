#pragma once

// libpulse, loaded at run time. The library links nothing of it: linking would
// map some thirty shared objects (D-Bus, X11, codecs) and make the library fail
// to load where libpulse is absent. The headers give only the prototypes.
//
// QUORVEL_LIBPULSE_FUNCTIONS is the one list of the functions used anywhere in
// the tree; it declares the table and drives the loader. Add a function here,
// then call it as `pa.pa_stream_peek(...)` through a table. Nothing else in the
// tree calls dlsym.

#include <pulse/pulseaudio.h>

#include <string>
#include <variant>

namespace quorvel::soundserver {

#define QUORVEL_LIBPULSE_FUNCTIONS(X)    \
  X(pa_threaded_mainloop_new)            \
  X(pa_threaded_mainloop_free)           \
  X(pa_threaded_mainloop_start)          \
  X(pa_threaded_mainloop_stop)           \
  X(pa_threaded_mainloop_lock)           \
  X(pa_threaded_mainloop_unlock)         \
  X(pa_threaded_mainloop_wait)           \
  X(pa_threaded_mainloop_signal)         \
  X(pa_threaded_mainloop_get_api)        \
  X(pa_threaded_mainloop_in_thread)      \
  X(pa_mainloop_new)                     \
  X(pa_mainloop_free)                    \
  X(pa_mainloop_get_api)                 \
  X(pa_mainloop_prepare)                 \
  X(pa_mainloop_poll)                    \
  X(pa_mainloop_dispatch)                \
  X(pa_mainloop_wakeup)                  \
  X(pa_context_new)                      \
  X(pa_context_unref)                    \
  X(pa_context_connect)                  \
  X(pa_context_disconnect)               \
  X(pa_context_get_state)                \
  X(pa_context_errno)                    \
  X(pa_context_get_server)               \
  X(pa_context_set_state_callback)       \
  X(pa_context_set_subscribe_callback)   \
  X(pa_context_subscribe)                \
  X(pa_context_rttime_new)               \
  X(pa_context_get_server_info)          \
  X(pa_context_get_source_output_info)   \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_sink_input_info)      \
  X(pa_context_get_client_info)          \
  X(pa_context_get_client_info_list)     \
  X(pa_context_get_sink_input_info_list) \
  X(pa_context_get_source_info_by_index) \
  X(pa_context_get_source_info_list)     \
  X(pa_context_get_sink_info_list)       \
  X(pa_operation_unref)                  \
  X(pa_operation_cancel)                 \
  X(pa_operation_get_state)              \
  X(pa_proplist_gets)                    \
  X(pa_stream_new)                       \
  X(pa_stream_connect_record)            \
  X(pa_stream_set_monitor_stream)        \
  X(pa_stream_peek)                      \
  X(pa_stream_drop)                      \
  X(pa_stream_set_read_callback)         \
  X(pa_stream_set_state_callback)        \
  X(pa_stream_get_state)                 \
  X(pa_stream_disconnect)                \
  X(pa_stream_unref)                     \
  X(pa_rtclock_now)                      \
  X(pa_usec_to_bytes)                    \
  X(pa_sample_spec_valid)                \
  X(pa_strerror)

// Pointers typed from the headers' prototypes, so a call through the table is
// checked like a direct call.
struct Libpulse {
#define QUORVEL_LIBPULSE_POINTER(name) decltype(&::name) name;
  QUORVEL_LIBPULSE_FUNCTIONS(QUORVEL_LIBPULSE_POINTER)
#undef QUORVEL_LIBPULSE_POINTER
};

// The process-wide table: libpulse.so.0 is opened on the first call (once,
// thread-safe) and never closed. Null when the library or one of the listed
// functions is missing; libpulse_error() then says which.
const Libpulse* libpulse() noexcept;
const char* libpulse_error() noexcept;

// Opens `soname` and resolves every listed function, failing as a whole with
// the first missing name. libpulse() uses it; tests give it other names.
std::variant<Libpulse, std::string> load_libpulse(const char* soname);

}  // namespace quorvel::soundserver
