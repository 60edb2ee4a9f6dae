/* Start/stop churn: many rounds of new/on/start/stop/free, one listener at a
 * time, must keep only a handful of monitor workers alive and fit in a 2 GiB
 * address space (each worker has an 8 MiB stack; before, thousands piled up).
 * Sanitizer builds reserve terabytes of shadow memory, so there only the
 * thread count is checked, and more loosely: their runtimes' work at thread
 * exit keeps ended workers visible for a while on a busy machine. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "check.h"
#include "quorvel.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

#ifdef SANITIZED
enum { kRounds = 100000, kHandful = 128 };
#else
enum { kRounds = 100000, kHandful = 16 };
#endif

static void ignore(const quorvel_event *event, void *user_data) {
  (void)event;
  (void)user_data;
}

static void start_stop_rounds_keep_a_handful_of_workers(void) {
#ifndef SANITIZED
  const struct rlimit limit = {2ULL << 30, 2ULL << 30};
  CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
#endif
  const int baseline = baseline_thread_count();
  int most = 0;
  for (int round = 0; round < kRounds; ++round) {
    quorvel_handle *listener = quorvel_new();
    quorvel_on(listener, ignore, NULL);
    CHECK_INT(quorvel_start(listener), 0);
    quorvel_stop(listener);
    quorvel_free(listener);
    if (round % 100 == 0) {
      const int threads = thread_count();
      if (threads > most) most = threads;
    }
  }
  printf("most workers seen at once: %d\n", most - baseline);
  CHECK(most - baseline <= kHandful);
  /* And every worker ends: at once on an idle machine, while a worker that
   * never ends outlasts any patience. The patience is for a loaded one. */
  CHECK_INT(thread_count_after_waiting(baseline, 30000), baseline);
}

int main(int argc, char **argv) {
  static const test_case cases[] = {
      {"start_stop_rounds_keep_a_handful_of_workers", start_stop_rounds_keep_a_handful_of_workers},
  };
  return run_tests(cases, sizeof cases / sizeof cases[0], argc, argv);
}
