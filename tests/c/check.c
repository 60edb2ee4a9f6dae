#define _POSIX_C_SOURCE 200809L

#include "check.h"

#include <dirent.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

void check_failed(const char *file, int line, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fprintf(stderr, "%s:%d: ", file, line);
  vfprintf(stderr, format, arguments);
  fputc('\n', stderr);
  va_end(arguments);
  ++failures;
}

void check_int(long long actual, long long expected, const char *expression, const char *file, int line) {
  if (actual != expected) check_failed(file, line, "%s is %lld, expected %lld", expression, actual, expected);
}

void check_str(const char *actual, const char *expected, const char *expression, const char *file, int line) {
  if (actual == NULL || expected == NULL) {
    if (actual != expected) {
      check_failed(file, line, "%s is %s%s%s, expected %s%s%s", expression, actual ? "\"" : "", actual ? actual : "NULL",
                   actual ? "\"" : "", expected ? "\"" : "", expected ? expected : "NULL", expected ? "\"" : "");
    }
  } else if (strcmp(actual, expected) != 0) {
    check_failed(file, line, "%s is \"%s\", expected \"%s\"", expression, actual, expected);
  }
}

int thread_count(void) {
  DIR *tasks = opendir("/proc/self/task");
  CHECK(tasks != NULL);
  if (tasks == NULL) return -1;
  int count = 0;
  for (struct dirent *entry; (entry = readdir(tasks)) != NULL;) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

static void *nothing(void *unused) { return unused; }

int baseline_thread_count(void) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, nothing, NULL) == 0) pthread_join(thread, NULL);
  return thread_count();
}

static int selected(const char *name, int argc, char **argv) {
  if (argc < 2) return 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], name) == 0) return 1;
  }
  return 0;
}

int run_tests(const test_case *cases, size_t count, int argc, char **argv) {
  int failed_cases = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!selected(cases[i].name, argc, argv)) continue;
    const int before = failures;
    cases[i].run();
    const int passed = failures == before;
    printf("%s %s\n", passed ? "[  OK  ]" : "[FAILED]", cases[i].name);
    failed_cases += !passed;
  }
  fflush(stdout);
  return failed_cases == 0 ? 0 : 1;
}
