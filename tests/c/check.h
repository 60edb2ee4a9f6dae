/* A small test harness for the C tests: checks that count failures and a
 * runner for a table of cases. */
#ifndef QUORVEL_TESTS_CHECK_H
#define QUORVEL_TESTS_CHECK_H

#include <stddef.h>

void check_failed(const char *file, int line, const char *format, ...);
void check_int(long long actual, long long expected, const char *expression, const char *file, int line);
/* Equal when both are NULL or both hold the same text. */
void check_str(const char *actual, const char *expected, const char *expression, const char *file, int line);

#define CHECK(condition) \
  ((condition) ? (void)0 : check_failed(__FILE__, __LINE__, "CHECK(%s) failed", #condition))
#define CHECK_INT(actual, expected) check_int((actual), (expected), #actual, __FILE__, __LINE__)
#define CHECK_STR(actual, expected) check_str((actual), (expected), #actual, __FILE__, __LINE__)

/* The threads of this process, from /proc; -1 (and a failed check) when
 * they cannot be counted. */
int thread_count(void);
/* The threads of this process named `name` (as the kernel keeps it, at most
 * 15 characters); -1 (and a failed check) when they cannot be listed. */
int threads_named(const char *name);
/* Waits up to `patience_ms` for the thread count to come down to `target`
 * and returns the count then. When it does not come down, lists every
 * thread on stderr (name, state, where it sleeps), so that a failure says
 * which thread stayed and what it was doing. */
int thread_count_after_waiting(int target, int patience_ms);
/* The count to compare against later: a sanitizer runtime starts a thread of
 * its own with the process's first new thread, so this makes that happen first. */
int baseline_thread_count(void);

typedef struct {
  const char *name;
  void (*run)(void);
} test_case;

/* Runs every case, or only those named on the command line; the exit
 * status for main. */
int run_tests(const test_case *cases, size_t count, int argc, char **argv);

#endif
