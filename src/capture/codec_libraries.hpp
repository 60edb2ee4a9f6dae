#pragma once

// The encoders' libraries, loaded at run time like libpulse: a recording in
// WAV needs none of them, and the library still loads where they are absent.
// The headers give only the prototypes.
//
// Each list below is the one list of the functions used from its library; it
// declares the table and drives the loader. Nothing else in the tree calls
// dlsym for them.

#include <FLAC/stream_encoder.h>
#include <opusenc.h>

#include <string>
#include <variant>

namespace quorvel::capture {

#define QUORVEL_LIBFLAC_FUNCTIONS(X)               \
  X(FLAC__stream_encoder_new)                      \
  X(FLAC__stream_encoder_delete)                   \
  X(FLAC__stream_encoder_set_channels)             \
  X(FLAC__stream_encoder_set_bits_per_sample)      \
  X(FLAC__stream_encoder_set_sample_rate)          \
  X(FLAC__stream_encoder_set_compression_level)    \
  X(FLAC__stream_encoder_set_total_samples_estimate) \
  X(FLAC__stream_encoder_init_stream)              \
  X(FLAC__stream_encoder_process_interleaved)      \
  X(FLAC__stream_encoder_finish)

#define QUORVEL_LIBOPUSENC_FUNCTIONS(X) \
  X(ope_comments_create)                \
  X(ope_comments_destroy)               \
  X(ope_encoder_create_callbacks)       \
  X(ope_encoder_ctl)                    \
  X(ope_encoder_flush_header)           \
  X(ope_encoder_write)                  \
  X(ope_encoder_drain)                  \
  X(ope_encoder_destroy)

// Pointers typed from the headers' prototypes, so a call through a table is
// checked like a direct call.
#define QUORVEL_CODEC_POINTER(name) decltype(&::name) name;
struct Libflac {
  QUORVEL_LIBFLAC_FUNCTIONS(QUORVEL_CODEC_POINTER)
};
struct Libopusenc {
  QUORVEL_LIBOPUSENC_FUNCTIONS(QUORVEL_CODEC_POINTER)
};
#undef QUORVEL_CODEC_POINTER

inline constexpr const char* kLibflacName = "libFLAC.so.12";
inline constexpr const char* kLibopusencName = "libopusenc.so.0";

// The process-wide tables: each library is opened on its first call (once,
// thread-safe) and never closed. Null when the library or one of its listed
// functions is missing; the matching *_error() then says which.
const Libflac* libflac() noexcept;
const char* libflac_error() noexcept;
const Libopusenc* libopusenc() noexcept;
const char* libopusenc_error() noexcept;

// Open `soname` and resolve every listed function, failing as a whole with
// the first missing name. The tables above use them; tests give other names.
std::variant<Libflac, std::string> load_libflac(const char* soname);
std::variant<Libopusenc, std::string> load_libopusenc(const char* soname);

}  // namespace quorvel::capture
