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
#include "core_access.h"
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
  atomic_int *here, *there;  /* this side's delivery is in progress; the other's */
} peer;

static void count(const quorvel_event *event, void *user_data) {
  (void)event;
  atomic_fetch_add((atomic_int *)user_data, 1);
}

static void register_on_other(const quorvel_event *event, void *user_data) {
  const peer *self = user_data;
  if (event->kind != QUORVEL_PERMISSIONS_GRANTED) return;
  /* The first time, register only once the other side is delivering too,
   * so that both registrations meet both deliveries in progress. */
  if (!atomic_exchange(self->here, 1)) eventually_set(self->there, 5000);
  quorvel_on(self->other, count, self->other_counter);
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
  atomic_int a_counted, b_counted, a_inside, b_inside;
  atomic_init(&a_counted, 0);
  atomic_init(&b_counted, 0);
  atomic_init(&a_inside, 0);
  atomic_init(&b_inside, 0);
  quorvel_handle *a = quorvel_new();
  quorvel_handle *b = quorvel_new();
  peer on_a = {a, b, &b_counted, &a_inside, &b_inside};
  peer on_b = {b, a, &a_counted, &b_inside, &a_inside};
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

/* ---- threads that end inside a callback ---- */

typedef struct {
  quorvel_handle *handle;
  atomic_int inside;  /* the ending callback has been entered */
  atomic_int armed;   /* the ending callback ends its thread only once */
  atomic_int counted;
  int use_exit;       /* pthread_exit; else wait to be cancelled */
  int library_thread; /* deliver as the library's own threads do; else through quorvel_start */
} ending;

static void end_this_thread(const quorvel_event *event, void *user_data) {
  (void)event;
  ending *self = user_data;
  if (!atomic_exchange(&self->armed, 0)) return;
  atomic_store(&self->inside, 1);
  if (self->use_exit) pthread_exit(self);
  for (;;) sleep_ms(10); /* a cancellation point */
}

static void *deliver_once(void *user_data) {
  ending *self = user_data;
  if (self->library_thread) {
    core_feed_detected(self->handle, "Zoom");
  } else {
    CHECK_INT(quorvel_start(self->handle), 0);
  }
  CHECK(!"the delivery returned: the thread was meant to end inside it");
  return NULL;
}

/* A thread cancelled or exiting inside a callback unwinds through the
 * library to its start; the process goes on and the handle works fully,
 * from the same callbacks to quorvel_free (which waits for nothing left
 * behind). */
static void thread_ending_inside_a_callback_leaves_the_handle_working(void) {
  static const struct {
    const char *name;
    int use_exit;
    int library_thread;
  } cases[] = {
      {"pthread_exit inside quorvel_start", 1, 0},
      {"pthread_exit on a library thread", 1, 1},
  /* Under AddressSanitizer a thread cancelled here fails a check inside
   * the sanitizer's runtime at the first rethrow (it finds stale poison
   * left on the stack by the cancellation signal's frames); pthread_exit
   * unwinds cleanly under it. The plain and TSan builds run these. */
#ifndef __SANITIZE_ADDRESS__
      {"cancelled inside quorvel_start", 0, 0},
      {"cancelled on a library thread", 0, 1},
#endif
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    watchdog dog;
    watchdog_arm(&dog, cases[i].name, 60);
    ending self = {.handle = quorvel_new(), .use_exit = cases[i].use_exit, .library_thread = cases[i].library_thread};
    atomic_init(&self.inside, 0);
    atomic_init(&self.armed, 1);
    atomic_init(&self.counted, 0);
    quorvel_on(self.handle, count, &self.counted);
    quorvel_on(self.handle, end_this_thread, &self);
    quorvel_on(self.handle, count, &self.counted);

    pthread_t thread;
    CHECK_INT(pthread_create(&thread, NULL, deliver_once, &self), 0);
    CHECK(eventually_set(&self.inside, 10000));
    if (!cases[i].use_exit) CHECK_INT(pthread_cancel(thread), 0);
    void *result = NULL;
    pthread_join(thread, &result);
    CHECK(result == (cases[i].use_exit ? (void *)&self : PTHREAD_CANCELED));
    CHECK_INT(atomic_load(&self.counted), 1); /* the first callback only */

    quorvel_on(self.handle, count, &self.counted);
    CHECK_INT(quorvel_start(self.handle), 0);
    core_feed_detected(self.handle, "Meet");
    quorvel_record(self.handle);
    CHECK_INT(atomic_load(&self.counted), 1 + 3 * 3);
    quorvel_stop(self.handle);
    quorvel_free(self.handle);
    watchdog_disarm(&dog);
  }
}

/* ---- freeing ---- */

static void free_handle(const quorvel_event *event, void *user_data) {
  (void)event;
  quorvel_free(user_data);
}

/* Nothing could ever stop a monitor started after its handle was freed. */
static void freeing_the_handle_inside_start_leaves_nothing_monitoring(void) {
  watchdog dog;
  watchdog_arm(&dog, "freeing_the_handle_inside_start_leaves_nothing_monitoring", 60);
  const int threads_before = baseline_thread_count();
  quorvel_handle *handle = quorvel_new();
  quorvel_on(handle, free_handle, handle);
  core_watch *watch = core_watch_new(handle);
  CHECK_INT(quorvel_start(handle), 0);
  /* Bounded, not immediate: a monitor stopped late would still let go
   * within one wake-up (300 ms). */
  for (int waited = 0; waited < 5000 && (core_watch_alive(watch) || thread_count() > threads_before); waited += 10) {
    sleep_ms(10);
  }
  CHECK(!core_watch_alive(watch));
  CHECK_INT(thread_count(), threads_before);
  core_watch_free(watch);
  watchdog_disarm(&dog);
}

typedef struct {
  quorvel_handle *handle;
  atomic_int inside, freeing, freed, freed_while_inside;
} freed_meanwhile;

static void wait_for_free(const quorvel_event *event, void *user_data) {
  (void)event;
  freed_meanwhile *self = user_data;
  atomic_store(&self->inside, 1);
  eventually_set(&self->freeing, 10000);
  /* quorvel_free has begun: it must not return while this callback runs. */
  atomic_store(&self->freed_while_inside, eventually_set(&self->freed, 200));
}

static void *feed_detected(void *user_data) {
  core_feed_detected(((freed_meanwhile *)user_data)->handle, "Zoom");
  return NULL;
}

static void free_waits_for_a_callback_on_a_library_thread(void) {
  watchdog dog;
  watchdog_arm(&dog, "free_waits_for_a_callback_on_a_library_thread", 60);
  freed_meanwhile self = {.handle = quorvel_new()};
  atomic_init(&self.inside, 0);
  atomic_init(&self.freeing, 0);
  atomic_init(&self.freed, 0);
  atomic_init(&self.freed_while_inside, 0);
  quorvel_on(self.handle, wait_for_free, &self);
  pthread_t thread;
  CHECK_INT(pthread_create(&thread, NULL, feed_detected, &self), 0);
  CHECK(eventually_set(&self.inside, 10000));
  atomic_store(&self.freeing, 1);
  quorvel_free(self.handle);
  atomic_store(&self.freed, 1);
  pthread_join(thread, NULL);
  CHECK(!atomic_load(&self.freed_while_inside));
  watchdog_disarm(&dog);
}

int main(int argc, char **argv) {
  /* Threads are counted first, before other cases leave workers winding down. */
  static const test_case cases[] = {
      {"freeing_the_handle_inside_start_leaves_nothing_monitoring",
       freeing_the_handle_inside_start_leaves_nothing_monitoring},
      {"callbacks_register_on_each_other_across_threads", callbacks_register_on_each_other_across_threads},
      {"thread_ending_inside_a_callback_leaves_the_handle_working",
       thread_ending_inside_a_callback_leaves_the_handle_working},
      {"free_waits_for_a_callback_on_a_library_thread", free_waits_for_a_callback_on_a_library_thread},
  };
  return run_tests(cases, sizeof cases / sizeof cases[0], argc, argv);
}
