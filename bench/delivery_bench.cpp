// The C delivery path against its references, measured side by side in one
// run and printed as ratios with their goals; then two-thread throughput,
// allocations per emit, start+stop and the memory of idle handles.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.hpp"
#include "core_access.h"
#include "quorvel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMessage = "system audio tap not yet implemented on this platform";
constexpr int kRepetitions = 5;

// What every callback does, in the library's path and in the references
// alike: let the record escape so that filling it cannot be optimised away.
void consume(const quorvel_event* event, void* /*user_data*/) { benchmark::DoNotOptimize(event); }

struct Handle {
  explicit Handle(int callbacks) : handle(quorvel_new()) {
    for (int i = 0; i < callbacks; ++i) quorvel_on(handle, consume, nullptr);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { quorvel_free(handle); }
  quorvel_handle* handle;
};

struct Event {
  explicit Event(core_prepared* made) : event(made) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { core_prepared_free(event); }
  core_prepared* event;
};

// ---- the library's path ----

void emit(benchmark::State& state, core_prepared* (*make)()) {
  const Handle handle(static_cast<int>(state.range(0)));
  const Event event(make());
  for (auto _ : state) core_emit_prepared(handle.handle, event.event);
}

core_prepared* granted() {
  core_event event{};
  event.kind = QUORVEL_PERMISSIONS_GRANTED;
  return core_prepare(&event);
}
core_prepared* error() {
  core_event event{};
  event.kind = QUORVEL_ERROR;
  event.message = {kMessage, std::strlen(kMessage)};
  return core_prepare(&event);
}

void BM_emit_granted(benchmark::State& state) { emit(state, granted); }
void BM_emit_error(benchmark::State& state) { emit(state, error); }

// ---- references ----
// What a delivery would cost if each callback got its own record and its own
// heap copy of the text; the library builds one record per delivery and
// copies no text, so it may come in under them.

// A function pointer called with a record filled on the stack, as many times
// as there are callbacks.
void BM_bare_callback(benchmark::State& state) {
  quorvel_callback callback = consume;
  const auto callbacks = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(callback);
    for (std::int64_t i = 0; i < callbacks; ++i) {
      quorvel_event record{};
      record.kind = QUORVEL_PERMISSIONS_GRANTED;
      callback(&record, nullptr);
    }
  }
}

// The same with one heap copy of the text per callback, freed after it.
void BM_copy_callback(benchmark::State& state) {
  quorvel_callback callback = consume;
  const auto callbacks = state.range(0);
  const std::string message = kMessage;
  for (auto _ : state) {
    benchmark::DoNotOptimize(callback);
    for (std::int64_t i = 0; i < callbacks; ++i) {
      auto copy = std::make_unique_for_overwrite<char[]>(message.size() + 1);
      std::memcpy(copy.get(), message.data(), message.size() + 1);
      quorvel_event record{};
      record.kind = QUORVEL_ERROR;
      record.message = copy.get();
      callback(&record, nullptr);
    }
  }
}

// The reference for the fixed cost of an emit: one uncontended shared lock
// and unlock, what a registry guarded by a reader/writer lock pays.
void BM_shared_lock(benchmark::State& state) {
  std::shared_mutex lock;
  for (auto _ : state) {
    lock.lock_shared();
    lock.unlock_shared();
  }
}

// The fastest of the repetitions is the figure least disturbed by whatever
// else the machine runs; every benchmark is judged the same way.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Repetitions(kRepetitions)->ComputeStatistics("min", fastest)->DisplayAggregatesOnly();
}

BENCHMARK(BM_shared_lock)->Apply(repeated);
BENCHMARK(BM_bare_callback)->Arg(1)->Arg(8)->Apply(repeated);
BENCHMARK(BM_emit_granted)->Arg(1)->Arg(8)->Apply(repeated);
BENCHMARK(BM_copy_callback)->Arg(1)->Arg(8)->Apply(repeated);
BENCHMARK(BM_emit_error)->Arg(1)->Arg(8)->Apply(repeated);

// Shows the runs as usual and keeps each benchmark's fastest CPU time (CPU
// time leaves out preemption), by name and argument: "BM_emit_error/8".
class FastestKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        const auto& name = run.run_name;
        fastest_[name.function_name + (name.args.empty() ? "" : "/" + name.args)] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // NaN for a benchmark left out by --benchmark_filter: its ratios print as nan.
  double ns(const std::string& name) const {
    const auto found = fastest_.find(name);
    return found == fastest_.end() ? std::nan("") : found->second;
  }

 private:
  std::map<std::string, double> fastest_;
};

void ratio(const char* what, double value, double goal) {
  std::printf("  %-68s %6.2fx  goal <= %.2fx  %s\n", what, value, goal, value <= goal ? "PASS" : "MISS");
}

// ---- figures outside the timing framework ----

// Events delivered per second by `threads` threads sharing one handle.
double throughput(int threads) {
  const Handle handle(1);
  const Event event(granted());
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::size_t> counts(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::size_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; ++i) core_emit_prepared(handle.handle, event.event);
        count += 256;
      }
      counts[static_cast<std::size_t>(t)] = count;
    });
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop.store(true);
  for (auto& worker : workers) worker.join();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  std::size_t total = 0;
  for (auto count : counts) total += count;
  return static_cast<double>(total) / elapsed.count();
}

double median_throughput(int threads) {
  std::vector<double> rates;
  for (int i = 0; i < kRepetitions; ++i) rates.push_back(throughput(threads));
  std::nth_element(rates.begin(), rates.begin() + kRepetitions / 2, rates.end());
  return rates[kRepetitions / 2];
}

// Allocations on this thread per delivery of `make()`'s event to one handler.
double allocations_per_emit(core_prepared* (*make)(), bool core_handler) {
  const Handle handle(core_handler ? 0 : 1);
  if (core_handler) core_on_noop(handle.handle);
  const Event event(make());
  core_emit_prepared(handle.handle, event.event);  // anything done once, on first use, stays out
  constexpr int kEmits = 1000;
  const std::size_t before = quorvel::counting::allocations_on_this_thread();
  for (int i = 0; i < kEmits; ++i) core_emit_prepared(handle.handle, event.event);
  return static_cast<double>(quorvel::counting::allocations_on_this_thread() - before) / kEmits;
}

long status_field(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length));
  }
  return -1;
}

// Microseconds per quorvel_start + quorvel_stop pair. Each start spawns a
// monitor worker that ends within 300 ms of its stop, so pairs run in
// batches and each batch waits for its workers before the next.
double start_stop_microseconds() {
  constexpr int kBatches = 10;
  constexpr int kPairs = 100;
  const Handle handle(1);
  const long threads_before = status_field("Threads:");
  std::vector<double> batches;
  for (int b = 0; b < kBatches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      quorvel_start(handle.handle);
      quorvel_stop(handle.handle);
    }
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    batches.push_back(elapsed.count() / kPairs);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (status_field("Threads:") > threads_before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::nth_element(batches.begin(), batches.begin() + kBatches / 2, batches.end());
  return batches[kBatches / 2];
}

// Resident memory added by 1,000 handles that were created and never started.
long idle_handles_kib(int count) {
  std::vector<std::unique_ptr<Handle>> handles;
  handles.reserve(static_cast<std::size_t>(count));  // the vector's own growth stays out
  const long reserved = status_field("VmRSS:");
  for (int i = 0; i < count; ++i) handles.push_back(std::make_unique<Handle>(0));
  return status_field("VmRSS:") - reserved;
}

}  // namespace

int main(int argc, char** argv) {
  // Measured first, on a heap nothing else has grown yet.
  constexpr int kIdleHandles = 1000;
  const long idle_kib = idle_handles_kib(kIdleHandles);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FastestKeeper fastest;
  benchmark::RunSpecifiedBenchmarks(&fastest);

  const double lock = fastest.ns("BM_shared_lock");
  const double fixed = fastest.ns("BM_emit_granted/1") - fastest.ns("BM_bare_callback/1");
  const double one = fastest.ns("BM_emit_error/1") / fastest.ns("BM_copy_callback/1");
  const double eight = fastest.ns("BM_emit_error/8") / fastest.ns("BM_copy_callback/8");

  const double single = median_throughput(1);
  const double pair = median_throughput(2);

  std::printf("\nRatios (fastest of %d repetitions each, measured above in this run):\n", kRepetitions);
  ratio("fixed cost of one emit (granted, 1 callback, minus bare) / shared lock", fixed / lock, 1.5);
  ratio("Error with a text, 1 callback / callback + one heap copy of the text", one, 2.0);
  ratio("Error with a text, 8 callbacks / 8 x (callback + one heap copy)", eight, 1.1);
  std::printf("  %-68s %6.2fx  (reported; a plain reader/writer lock gives 0.4-0.6x)\n",
              "delivery throughput, two threads on one handle / one thread", pair / single);
  std::printf("    one thread %.1f M events/s, two threads %.1f M events/s\n", single / 1e6, pair / 1e6);

  const double core_granted = allocations_per_emit(granted, true);
  const double core_error = allocations_per_emit(error, true);
  std::printf("\nAllocations per emit in the core (PermissionsGranted, Error): %.2f, %.2f  goal 0  %s\n",
              core_granted, core_error, core_granted == 0 && core_error == 0 ? "PASS" : "MISS");
  std::printf("Allocations per emit of Error to one C callback (its record is built on the stack): %.2f\n",
              allocations_per_emit(error, false));

  std::printf("\nquorvel_start + quorvel_stop: %.1f us per pair (median of batches)\n", start_stop_microseconds());
  std::printf("Resident memory of %d idle handles: %ld KiB (%.0f bytes each)\n", kIdleHandles, idle_kib,
              static_cast<double>(idle_kib) * 1024.0 / kIdleHandles);
  return 0;
}
