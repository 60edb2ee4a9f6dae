/* Reads a 16-bit mono WAV file at a given rate into memory, for the test
 * programs that play speech (standin_app, echo_path). Header-only: each is a
 * single C file built on its own. */
#ifndef QUORVEL_TESTS_WAV_READER_H
#define QUORVEL_TESTS_WAV_READER_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t wav_le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

/* The samples of `path`, their count in *frames; exits with a message when
 * the file is not 16-bit mono PCM at `rate`, or is empty (a test's mistake, not a case to
 * handle). The chunks other than "fmt " and "data" are skipped. */
static int16_t *read_wav(const char *program, const char *path, unsigned rate, size_t *frames) {
  FILE *file = fopen(path, "rb");
  unsigned char header[12], chunk[8], format[16];
  int has_format = 0;
  if (file == NULL || fread(header, 1, 12, file) != 12 || memcmp(header, "RIFF", 4) != 0 ||
      memcmp(header + 8, "WAVE", 4) != 0) {
    fprintf(stderr, "%s: %s is not a WAV file\n", program, path);
    exit(2);
  }
  while (fread(chunk, 1, 8, file) == 8) {
    const uint32_t size = wav_le32(chunk + 4);
    if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      if (fread(format, 1, 16, file) != 16 || fseek(file, (long)(size - 16 + (size & 1)), SEEK_CUR) != 0) break;
      has_format = 1;
    } else if (memcmp(chunk, "data", 4) == 0) {
      /* 1 = PCM, one channel, 16 bits. */
      if (!has_format || format[0] != 1 || format[2] != 1 || wav_le32(format + 4) != rate || format[14] != 16) break;
      int16_t *samples = malloc(size + 2);
      if (samples == NULL) break;
      *frames = fread(samples, 2, size / 2, file);
      if (*frames == 0) break; /* nothing to play */
      fclose(file);
      return samples; /* little-endian, as this machine is */
    } else if (fseek(file, (long)(size + (size & 1)), SEEK_CUR) != 0) {
      break;
    }
  }
  fprintf(stderr, "%s: %s is not 16-bit mono PCM at %u Hz\n", program, path, rate);
  exit(2);
}

#endif
