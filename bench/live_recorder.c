/* Records every meeting for SECONDS through the C interface, with one audio
 * callback that does nothing when LIVE is "live", or with none, then stops;
 * "live-plain" is "live" with echo removal off. The CPU benchmarks
 * (live_audio_bench.py, capture_bench.py) run them side by side.
 *
 *   quorvel_live_recorder DIR SECONDS [live|live-plain]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quorvel.h"

static void no_op(const quorvel_audio *chunk, void *user_data) {
  (void)chunk;
  (void)user_data;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DIR SECONDS [live|live-plain]\n", argv[0]);
    return 2;
  }
  quorvel_handle *listener = quorvel_new();
  quorvel_set_output_dir(listener, argv[1]);
  const char *mode = argc > 3 ? argv[3] : "";
  const int plain = strcmp(mode, "live-plain") == 0;
  if (plain || strcmp(mode, "live") == 0) quorvel_on_audio(listener, no_op, NULL);
  if (plain) quorvel_set_echo_removal(listener, 0);
  quorvel_auto_record(listener);
  quorvel_start(listener);
  sleep((unsigned)atoi(argv[2]));
  quorvel_stop(listener);
  sleep(1); /* the recording's files are written out */
  quorvel_free(listener);
  return 0;
}
