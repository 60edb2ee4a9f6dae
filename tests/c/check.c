#define _POSIX_C_SOURCE 200809L

#include "check.h"

#include <dirent.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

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

/* Calls `visit` with each thread's id; returns how many it visited, or -1
 * (and a failed check) when the threads cannot be listed. */
static int for_each_thread(void (*visit)(const char *tid, void *context), void *context) {
  DIR *tasks = opendir("/proc/self/task");
  CHECK(tasks != NULL);
  if (tasks == NULL) return -1;
  int count = 0;
  for (struct dirent *entry; (entry = readdir(tasks)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    ++count;
    if (visit != NULL) visit(entry->d_name, context);
  }
  closedir(tasks);
  return count;
}

/* The first line of /proc/self/task/TID/FILE without its newline; "" when
 * the thread is gone. */
static void read_task_file(const char *tid, const char *file, char *text, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%s/%s", tid, file);
  text[0] = '\0';
  FILE *stream = fopen(path, "r");
  if (stream == NULL) return;
  if (fgets(text, (int)size, stream) == NULL) text[0] = '\0';
  fclose(stream);
  text[strcspn(text, "\n")] = '\0';
}

int thread_count(void) { return for_each_thread(NULL, NULL); }

typedef struct {
  const char *name;
  int count;
} name_census;

static void count_named(const char *tid, void *context) {
  name_census *census = context;
  char name[64];
  read_task_file(tid, "comm", name, sizeof name);
  census->count += strcmp(name, census->name) == 0;
}

int threads_named(const char *name) {
  name_census census = {name, 0};
  return for_each_thread(count_named, &census) < 0 ? -1 : census.count;
}

/* One line for a thread: its name, its state, the kernel function it waits
 * in, and the system call it is in (number and arguments, or "running"). */
static void describe_thread(const char *tid, void *context) {
  (void)context;
  char name[64], stat[512], wchan[128], call[256];
  read_task_file(tid, "comm", name, sizeof name);
  read_task_file(tid, "stat", stat, sizeof stat);
  read_task_file(tid, "wchan", wchan, sizeof wchan);
  read_task_file(tid, "syscall", call, sizeof call);
  /* The state is the field after the parenthesised name. */
  const char *closing = strrchr(stat, ')');
  const char state = closing != NULL && closing[1] == ' ' ? closing[2] : '?';
  fprintf(stderr, "  thread %s \"%s\": state %c, kernel wait %s, system call %s\n", tid, name, state,
          wchan[0] ? wchan : "-", call[0] ? call : "-");
}

int thread_count_after_waiting(int target, int patience_ms) {
  int count = thread_count();
  for (int waited = 0; waited < patience_ms && count > target; waited += 10) {
    const struct timespec pause = {0, 10 * 1000000L};
    nanosleep(&pause, NULL);
    count = thread_count();
  }
  if (count != target) {
    fprintf(stderr, "%d threads after %d ms, expected %d:\n", count, patience_ms, target);
    for_each_thread(describe_thread, NULL);
  }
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
