/* A stand-in meeting application for tests. Copied (not linked) to names such
 * as zoom or firefox: libpulse reports the binary's own name, read from
 * /proc/self/exe, as application.process.binary.
 *
 *   standin_app [--record SOURCE] [--play SINK] [--tone HZ | --noise SEED | --file WAV [--loop]]
 *               [--rate HZ] [--amplitude 0..1] [--burst MS] [--name TEXT]
 *               [--chime SINK --chime-tone HZ --chime-every MS] [--second SINK --second-tone HZ]
 *
 * --record opens a capture stream and discards what it reads ("-" is the
 * default source, "meeting_out.monitor" a monitor decoy); --play plays the
 * signal ("-" is the default sink). --noise plays seeded white noise, the same
 * samples for the same seed, for alignment tests. --file plays a 16-bit mono
 * WAV file at --rate (a person speaking), once and then silence, or over and
 * over with --loop. --burst sounds the signal for
 * MS milliseconds, then keeps silent as long, and again: turns in a
 * conversation, for a picture of the tracks. --name gives the capture stream
 * that media.name (a browser puts the page's title there). --chime plays, every
 * MS milliseconds, 0.4 s of a tone on a playback stream of its own into SINK,
 * opened for it and closed after it, as meeting apps play join and chat
 * sounds. --second plays a second tone, without end, on a playback stream of
 * its own ("second leg") into SINK. Once every stream is open it
 * prints "ready <CLOCK_MONOTONIC ns taken just before the capture opened>" (with
 * --play alone: before the playback opened) and
 * runs until killed, or until its parent dies. */
#define _GNU_SOURCE
#include <math.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "wav_reader.h"

enum { kFrames = 480 };

static const char *device_or_default(const char *name) { return strcmp(name, "-") == 0 ? NULL : name; }

static long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static pa_simple *open_stream(pa_stream_direction_t direction, const char *device, unsigned rate, const char *name) {
  const pa_sample_spec spec = {PA_SAMPLE_S16LE, rate, 1};
  int error = 0;
  pa_simple *stream = pa_simple_new(NULL, NULL, direction, device_or_default(device),
                                    name, &spec, NULL, NULL,
                                    &error);
  if (stream == NULL) {
    fprintf(stderr, "standin_app: cannot open %s: %s\n", device, pa_strerror(error));
    exit(1);
  }
  return stream;
}

static void *drain(void *record) {
  int16_t buffer[kFrames];
  int error = 0;
  for (;;) {
    if (pa_simple_read(record, buffer, sizeof buffer, &error) < 0) {
      fprintf(stderr, "standin_app: read failed: %s\n", pa_strerror(error));
      exit(1);
    }
  }
  return NULL;
}

struct chime {
  const char *sink;
  double tone;
  unsigned every_ms, rate;
};

static void *chime_now_and_then(void *argument) {
  const struct chime *chime = argument;
  const unsigned frames = chime->rate * 2 / 5;
  int16_t *buffer = malloc(frames * sizeof *buffer);
  if (buffer == NULL) exit(1);
  for (unsigned i = 0; i < frames; ++i) {
    buffer[i] = (int16_t)lrint(0.5 * 32767.0 * sin(2.0 * M_PI * chime->tone * (double)i / chime->rate));
  }
  for (;;) {
    const struct timespec pause = {chime->every_ms / 1000, (long)(chime->every_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    pa_simple *stream = open_stream(PA_STREAM_PLAYBACK, chime->sink, chime->rate, "chime");
    int error = 0;
    if (pa_simple_write(stream, buffer, frames * sizeof *buffer, &error) < 0 || pa_simple_drain(stream, &error) < 0) {
      fprintf(stderr, "standin_app: chime failed: %s\n", pa_strerror(error));
      exit(1);
    }
    pa_simple_free(stream);
  }
  return NULL;
}

struct second_leg {
  pa_simple *stream;
  double tone;
  unsigned rate;
};

static void *play_second_leg(void *argument) {
  const struct second_leg *leg = argument;
  int16_t buffer[kFrames];
  for (unsigned long long n = 0;;) {
    for (int i = 0; i < kFrames; ++i, ++n) {
      buffer[i] = (int16_t)lrint(0.5 * 32767.0 * sin(2.0 * M_PI * leg->tone * (double)n / leg->rate));
    }
    int error = 0;
    if (pa_simple_write(leg->stream, buffer, sizeof buffer, &error) < 0) {
      fprintf(stderr, "standin_app: write failed: %s\n", pa_strerror(error));
      exit(1);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  const char *record_device = NULL, *play_device = NULL, *name = "microphone";
  double tone = 440.0, amplitude = 0.5;
  unsigned rate = 16000, seed = 0, burst_ms = 0;
  int noise = 0, loop = 0;
  const char *file = NULL;
  struct chime chime = {NULL, 880.0, 2000, 16000};
  const char *second_device = NULL;
  struct second_leg second = {NULL, 700.0, 16000};
  int missing_value = 0;
  for (int i = 1; i < argc; i += 2) {
    const char *option = argv[i];
    if (strcmp(option, "--loop") == 0) { /* the one option without a value */
      loop = 1;
      --i;
      continue;
    }
    if (i + 1 == argc) {
      missing_value = 1;
      break;
    }
    const char *value = argv[i + 1];
    if (strcmp(option, "--record") == 0) record_device = value;
    else if (strcmp(option, "--play") == 0) play_device = value;
    else if (strcmp(option, "--tone") == 0) tone = atof(value);
    else if (strcmp(option, "--noise") == 0) noise = 1, seed = (unsigned)strtoul(value, NULL, 10);
    else if (strcmp(option, "--file") == 0) file = value;
    else if (strcmp(option, "--rate") == 0) rate = (unsigned)strtoul(value, NULL, 10);
    else if (strcmp(option, "--amplitude") == 0) amplitude = atof(value);
    else if (strcmp(option, "--burst") == 0) burst_ms = (unsigned)strtoul(value, NULL, 10);
    else if (strcmp(option, "--name") == 0) name = value;
    else if (strcmp(option, "--chime") == 0) chime.sink = value;
    else if (strcmp(option, "--second") == 0) second_device = value;
    else if (strcmp(option, "--second-tone") == 0) second.tone = atof(value);
    else if (strcmp(option, "--chime-tone") == 0) chime.tone = atof(value);
    else if (strcmp(option, "--chime-every") == 0) chime.every_ms = (unsigned)strtoul(value, NULL, 10);
    else {
      fprintf(stderr, "standin_app: unknown option %s\n", option);
      return 2;
    }
  }
  if (missing_value || (record_device == NULL && play_device == NULL)) {
    fprintf(stderr,
            "usage: %s [--record SOURCE] [--play SINK] [--tone HZ | --noise SEED | --file WAV [--loop]] [--rate HZ] [--amplitude A] [--burst MS] [--name TEXT]"
            " [--chime SINK --chime-tone HZ --chime-every MS] [--second SINK --second-tone HZ]\n",
            argv[0]);
    return 2;
  }
  /* Never outlive the test that started us. */
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  size_t file_frames = 0;
  int16_t *speech = file != NULL ? read_wav("standin_app", file, rate, &file_frames) : NULL;

  long long opened_at = monotonic_ns();
  pa_simple *play = play_device ? open_stream(PA_STREAM_PLAYBACK, play_device, rate, "far side") : NULL;
  second.stream = second_device ? open_stream(PA_STREAM_PLAYBACK, second_device, rate, "second leg") : NULL;
  if (record_device != NULL) opened_at = monotonic_ns();
  pa_simple *record = record_device ? open_stream(PA_STREAM_RECORD, record_device, rate, name) : NULL;
  printf("ready %lld\n", opened_at);
  fflush(stdout);
  chime.rate = rate;
  pthread_t chimer, leg;
  if (chime.sink != NULL && pthread_create(&chimer, NULL, chime_now_and_then, &chime) != 0) return 1;
  second.rate = rate;
  if (second.stream != NULL && pthread_create(&leg, NULL, play_second_leg, &second) != 0) return 1;

  if (play == NULL) {
    drain(record);
    return 0;
  }
  pthread_t reader;
  if (record != NULL && pthread_create(&reader, NULL, drain, record) != 0) return 1;
  int16_t buffer[kFrames];
  uint32_t state = seed * 2654435761u + 1u; /* xorshift32, never zero */
  for (unsigned long long n = 0;;) {
    for (int i = 0; i < kFrames; ++i, ++n) {
      double value;
      if (speech != NULL) {
        /* The file as it is; once it is over, silence (or the file again). */
        const unsigned long long at = loop ? n % file_frames : n;
        buffer[i] = at < file_frames ? speech[at] : 0;
        continue;
      }
      if (noise) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        value = (double)(int32_t)state / 2147483648.0;
      } else {
        value = sin(2.0 * M_PI * tone * (double)n / rate);
      }
      if (burst_ms != 0 && n * 1000 / rate / burst_ms % 2 == 1) value = 0.0;
      buffer[i] = (int16_t)lrint(value * amplitude * 32767.0);
    }
    int error = 0;
    if (pa_simple_write(play, buffer, sizeof buffer, &error) < 0) {
      fprintf(stderr, "standin_app: write failed: %s\n", pa_strerror(error));
      return 1;
    }
  }
}
