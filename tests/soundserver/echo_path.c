/* The way from a meeting's speakers to the user's microphone, for echo
 * tests: what plays on the speakers (read from their sink's monitor) comes
 * out late, through a room and quieter, into the microphone's feed, with the
 * user's own voice added, as a person in a room with loudspeakers hears it.
 *
 *   echo_path [--from SOURCE] [--to SINK] [--rate HZ] [--delay MS] [--gain-db DB]
 *             [--room SEED] [--voice WAV --cue MS]
 *
 * --from is the speakers' monitor (default meeting_out.monitor), --to the
 * microphone's feed (default voice_feed), both 16-bit mono at --rate (default
 * 16000). --delay (default 150) delays the speakers' sound before the room.
 * The room is a fixed impulse response of 150 ms made from --room's seed
 * (default 1): the direct path, then reflections from 3 ms on at seeded times
 * and signs, their amplitudes falling 60 dB over the 150 ms; it is scaled to
 * unit energy (white noise comes out as loud as it went in), then by
 * --gain-db (default -10).
 *
 * --voice adds a 16-bit mono WAV at --rate, the user speaking, so that its
 * sample at --cue milliseconds goes out with the first sound (above -40 dBFS)
 * that comes from the speakers: with the far side's script starting its
 * first word at --cue, the two scripts line up as the user hears them. Until
 * then, and after the file, only the echo goes out.
 *
 * Latency: one loop reads 10 ms fragments from the monitor and writes each,
 * processed, into a playback stream asked to hold 60 ms (target length and
 * prebuffer). pa_simple asks the server to adjust the latency, so less is
 * queued: about 50 ms on PulseAudio; on PipeWire, which sets the stream's
 * node latency from what is asked (20 ms here) and queues little more,
 * 13-23 ms. Beside --delay the echo comes out a steady ~85 ms (PulseAudio)
 * or ~40 ms (PipeWire) after the far side, as a recording has the two; the
 * tests measure the whole in the recording. Sample for sample, the output
 * is the input shifted by --delay: nothing is dropped or inserted unless
 * the stream runs dry. PipeWire then plays silence into the gap and the
 * echo stays that much later (a quantum, 5-11 ms, now and then). A larger
 * stream does not help there: its node latency grows with it (90 ms for
 * 200 ms asked), and with it the quantum of the microphone's graph, which
 * changes what the tests record, while the queue grows by only about 30 ms.
 *
 * Prints "ready <CLOCK_MONOTONIC ns>" once both streams are open, like
 * standin_app, and runs until killed or its parent dies. */
#define _GNU_SOURCE
#include <math.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "wav_reader.h"

enum { kReflections = 240 };

struct tap {
  size_t at; /* samples after the direct path */
  double gain;
};

/* The room: the direct path and kReflections reflections, seeded. */
static void make_room(unsigned seed, unsigned rate, double gain_db, struct tap *taps) {
  const size_t length = rate * 150 / 1000, first = rate * 3 / 1000;
  uint32_t state = seed * 2654435761u + 1u; /* xorshift32, never zero */
  taps[0].at = 0;
  taps[0].gain = 1.0;
  double energy = 1.0;
  for (int i = 1; i <= kReflections; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const size_t at = first + state % (length - first);
    const double decay = pow(10.0, -3.0 * (double)at / (double)length); /* -60 dB at the end */
    taps[i].at = at;
    taps[i].gain = (state & 0x80000000u ? -0.5 : 0.5) * decay;
    energy += taps[i].gain * taps[i].gain;
  }
  const double scale = pow(10.0, gain_db / 20.0) / sqrt(energy);
  for (int i = 0; i <= kReflections; ++i) taps[i].gain *= scale;
}

static pa_simple *open_stream(pa_stream_direction_t direction, const char *device, unsigned rate) {
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, rate, 1};
  const uint32_t fragment = rate / 100 * 2, held = rate * 6 / 100 * 2;
  pa_buffer_attr attributes = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1};
  if (direction == PA_STREAM_RECORD) {
    attributes.fragsize = fragment;
  } else {
    attributes.tlength = held;
    attributes.prebuf = held;
    attributes.minreq = fragment;
  }
  int error = 0;
  pa_simple *stream = pa_simple_new(NULL, "echo path", direction, device, direction == PA_STREAM_RECORD ? "speakers" : "room",
                                    &spec, NULL, &attributes, &error);
  if (stream == NULL) {
    fprintf(stderr, "echo_path: cannot open %s: %s\n", device, pa_strerror(error));
    exit(1);
  }
  return stream;
}

int main(int argc, char **argv) {
  const char *from = "meeting_out.monitor", *to = "voice_feed", *voice_file = NULL;
  unsigned rate = 16000, delay_ms = 150, seed = 1, cue_ms = 0;
  double gain_db = -10.0;
  for (int i = 1; i < argc; i += 2) {
    const char *option = argv[i], *value = i + 1 < argc ? argv[i + 1] : NULL;
    if (value == NULL) option = "";
    if (strcmp(option, "--from") == 0) from = value;
    else if (strcmp(option, "--to") == 0) to = value;
    else if (strcmp(option, "--rate") == 0) rate = (unsigned)strtoul(value, NULL, 10);
    else if (strcmp(option, "--delay") == 0) delay_ms = (unsigned)strtoul(value, NULL, 10);
    else if (strcmp(option, "--gain-db") == 0) gain_db = atof(value);
    else if (strcmp(option, "--room") == 0) seed = (unsigned)strtoul(value, NULL, 10);
    else if (strcmp(option, "--voice") == 0) voice_file = value;
    else if (strcmp(option, "--cue") == 0) cue_ms = (unsigned)strtoul(value, NULL, 10);
    else {
      fprintf(stderr,
              "usage: %s [--from SOURCE] [--to SINK] [--rate HZ] [--delay MS] [--gain-db DB] [--room SEED]"
              " [--voice WAV --cue MS]\n",
              argv[0]);
      return 2;
    }
  }
  /* Never outlive the test that started us. */
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  /* A loop that runs late lets the microphone's stream run dry, and the
   * server then plays silence into it and the echo comes later from then on.
   * Real-time priority, where allowed (root), keeps it on time on a busy machine. */
  const struct sched_param priority = {.sched_priority = 10};
  sched_setscheduler(0, SCHED_FIFO, &priority);

  size_t voice_frames = 0;
  const int16_t *voice = voice_file != NULL ? read_wav("echo_path", voice_file, rate, &voice_frames) : NULL;
  struct tap taps[kReflections + 1];
  make_room(seed, rate, gain_db, taps);

  /* The speakers' past, as far back as the delay and the room reach. */
  const size_t fragment = rate / 100, delay = (size_t)rate * delay_ms / 1000;
  size_t history = 1;
  while (history < delay + rate * 150 / 1000 + fragment) history *= 2;
  int16_t *past = calloc(history, sizeof *past);
  int16_t *in = malloc(fragment * sizeof *in), *out = malloc(fragment * sizeof *out);
  if (past == NULL || in == NULL || out == NULL) return 1;

  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pa_simple *speakers = open_stream(PA_STREAM_RECORD, from, rate);
  pa_simple *microphone = open_stream(PA_STREAM_PLAYBACK, to, rate);
  printf("ready %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);

  /* Where the voice starts in the speakers' samples, once the first sound came. */
  long long voice_start = -1;
  const long long cue = (long long)rate * cue_ms / 1000;
  for (size_t n = 0;; n += fragment) {
    int error = 0;
    if (pa_simple_read(speakers, in, fragment * sizeof *in, &error) < 0) {
      fprintf(stderr, "echo_path: read failed: %s\n", pa_strerror(error));
      return 1;
    }
    for (size_t i = 0; i < fragment; ++i) {
      const size_t at = n + i;
      past[at & (history - 1)] = in[i];
      if (voice_start < 0 && abs(in[i]) >= 328) voice_start = (long long)at - cue;
      double sample = 0.0;
      for (int k = 0; k <= kReflections; ++k) {
        const size_t back = delay + taps[k].at;
        if (back <= at) sample += taps[k].gain * past[(at - back) & (history - 1)];
      }
      if (voice != NULL && voice_start >= 0 && (long long)at >= voice_start &&
          (size_t)((long long)at - voice_start) < voice_frames) {
        sample += voice[(long long)at - voice_start];
      }
      out[i] = (int16_t)lrint(fmax(-32768.0, fmin(32767.0, sample)));
    }
    if (pa_simple_write(microphone, out, fragment * sizeof *out, &error) < 0) {
      fprintf(stderr, "echo_path: write failed: %s\n", pa_strerror(error));
      return 1;
    }
  }
}
