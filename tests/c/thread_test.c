/* The C interface under threads: callbacks that call into other handles,
 * threads that end inside a callback, handles freed while callbacks run.
 * Each case runs under a watchdog that ends the process if it hangs. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "check.h"
#include "quorvel.h"

static void sleep_ms(long ms) {
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* Polls `flag` until it is set or `limit_ms` passes; returns its last value. */
static int eventually_set(const atomic_int *flag, long limit_ms) {
  for (long waited = 0; !atomic_load(flag) && waited < limit_ms; waited += 5) sleep_ms(5);
  return atomic_load(flag);
}

/* Ends the process when a case is still running after `seconds`. */
typedef struct {
  pthread_t thread;
  atomic_int disarmed;
  int seconds;
  const char *name;
} watchdog;

static void *watch(void *argument) {
  watchdog *dog = argument;
  if (eventually_set(&dog->disarmed, dog->seconds * 1000L)) return NULL;
  fprintf(stderr, "watchdog: %s still running after %ds, presumed hung\n", dog->name, dog->seconds);
  abort();
}

static void watchdog_arm(watchdog *dog, const char *name, int seconds) {
  atomic_init(&dog->disarmed, 0);
  dog->seconds = seconds;
  dog->name = name;
  CHECK_INT(pthread_create(&dog->thread, NULL, watch, dog), 0);
}

static void watchdog_disarm(watchdog *dog) {
  atomic_store(&dog->disarmed, 1);
  pthread_join(dog->thread, NULL);
}

/* ---- callbacks that register on another handle ---- */

enum { CROSS_ROUNDS = 200 };

typedef struct {
  quorvel_handle *self;
  quorvel_handle *other;
  atomic_int *other_counter; /* what the callbacks it adds on `other` count into */
} peer;

static void count(const quorvel_event *event, void *user_data) {
  (void)event;
  atomic_fetch_add((atomic_int *)user_data, 1);
}

static void register_on_other(const quorvel_event *event, void *user_data) {
  const peer *self = user_data;
  if (event->kind == QUORVEL_PERMISSIONS_GRANTED) quorvel_on(self->other, count, self->other_counter);
}

static void *start_in_a_loop(void *user_data) {
  const peer *self = user_data;
  for (int round = 0; round < CROSS_ROUNDS; ++round) {
    CHECK_INT(quorvel_start(self->self), 0);
    quorvel_stop(self->self);
  }
  return NULL;
}

/* A delivery on A registers on B while a delivery on B registers on A. Both
 * finish, and every registration reaches the deliveries after it. */
static void callbacks_register_on_each_other_across_threads(void) {
  watchdog dog;
  watchdog_arm(&dog, "callbacks_register_on_each_other_across_threads", 120);
  atomic_int a_counted, b_counted;
  atomic_init(&a_counted, 0);
  atomic_init(&b_counted, 0);
  quorvel_handle *a = quorvel_new();
  quorvel_handle *b = quorvel_new();
  peer on_a = {a, b, &b_counted};
  peer on_b = {b, a, &a_counted};
  quorvel_on(a, register_on_other, &on_a);
  quorvel_on(b, register_on_other, &on_b);

  pthread_t threads[2];
  CHECK_INT(pthread_create(&threads[0], NULL, start_in_a_loop, &on_a), 0);
  CHECK_INT(pthread_create(&threads[1], NULL, start_in_a_loop, &on_b), 0);
  pthread_join(threads[0], NULL);
  pthread_join(threads[1], NULL);

  /* B's rounds added CROSS_ROUNDS counting callbacks on A: one more start on
   * A reaches each of them once. */
  const int before = atomic_load(&a_counted);
  CHECK_INT(quorvel_start(a), 0);
  quorvel_stop(a);
  CHECK_INT(atomic_load(&a_counted) - before, CROSS_ROUNDS);

  quorvel_free(a);
  quorvel_free(b);
  watchdog_disarm(&dog);
}

int main(int argc, char **argv) {
  static const test_case cases[] = {
      {"callbacks_register_on_each_other_across_threads", callbacks_register_on_each_other_across_threads},
  };
  return run_tests(cases, sizeof cases / sizeof cases[0], argc, argv);
}
