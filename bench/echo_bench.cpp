// Echo removal, ours beside the references on the same input: Debian's
// libspeexdsp (its echo canceller alone, with a tail as long as ours and
// with one long enough to reach a 400 ms delay, and with its preprocessor's
// residual echo suppression) and libwebrtc-audio-processing 0.3 (its echo
// canceller, delay-agnostic, extended filter). libspeexdsp is loaded with
// dlopen; the WebRTC library has only a C++ interface, so this program
// alone links it. The library itself needs neither.
//
// At 16 and 48 kHz, for each delay: the scene of the tests (the far side
// throughout, the user twice over it, a change of echo path at 16 s), ERLE
// 3-6 s after the start and after the change and once settled, the user's
// voice level and what is left of echo and distortion under it while both
// talk, the change to a headset's microphone (no echo), and the CPU per
// second of audio.
#include <dlfcn.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/echo_canceller.hpp"
#include "echo_scene.hpp"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace {

using quorvel::testing::Scene;
using quorvel::testing::Span;
using quorvel::testing::kFarTalk;
using quorvel::testing::kNearTalk;
using quorvel::testing::Utterance;

#define SPEEXDSP_FUNCTIONS(X)     \
  X(speex_echo_state_init)        \
  X(speex_echo_state_destroy)     \
  X(speex_echo_cancellation)      \
  X(speex_echo_ctl)               \
  X(speex_preprocess_state_init)  \
  X(speex_preprocess_state_destroy) \
  X(speex_preprocess_ctl)         \
  X(speex_preprocess_run)

struct Speexdsp {
#define SPEEXDSP_POINTER(name) decltype(&::name) name;
  SPEEXDSP_FUNCTIONS(SPEEXDSP_POINTER)
#undef SPEEXDSP_POINTER
};

const Speexdsp* speexdsp() {
  static const std::unique_ptr<Speexdsp> table = []() -> std::unique_ptr<Speexdsp> {
    void* handle = dlopen("libspeexdsp.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto out = std::make_unique<Speexdsp>();
#define SPEEXDSP_RESOLVE(name)                                                    \
  out->name = reinterpret_cast<decltype(out->name)>(dlsym(handle, #name));        \
  if (out->name == nullptr) return nullptr;
    SPEEXDSP_FUNCTIONS(SPEEXDSP_RESOLVE)
#undef SPEEXDSP_RESOLVE
    return out;
  }();
  return table.get();
}

// The rates of the goals and of a sound server's usual mix.
constexpr unsigned kRates[] = {16000, 48000};
constexpr double kPathChange = 16.0;
constexpr double kSceneSeconds = 25.0;

// One engine: 10 ms of reference and microphone in, 10 ms cleaned out, some
// samples late.
struct Engine {
  std::function<void(const std::int16_t*, const std::int16_t*, std::int16_t*)> frame;
  std::size_t latency = 0;
};
using Factory = std::function<Engine(unsigned rate)>;

Engine ours(unsigned rate) {
  auto canceller = std::make_shared<quorvel::dsp::EchoCanceller>(rate);
  auto frames = std::make_shared<std::vector<quorvel::dsp::FrameActivity>>();
  const std::size_t frame = rate / 100;
  Engine engine;
  engine.latency = canceller->latency();
  engine.frame = [canceller, frames, frame](const std::int16_t* reference, const std::int16_t* microphone,
                                            std::int16_t* out) {
    frames->clear();
    canceller->process({reference, frame}, {microphone, frame}, {out, frame}, *frames);
  };
  return engine;
}

Factory speex(double tail_seconds, bool suppress) {
  return [=](unsigned sample_rate) {
    const Speexdsp& s = *speexdsp();
    const int frame = static_cast<int>(sample_rate / 100);
    const int tail = static_cast<int>(tail_seconds * sample_rate);
    std::shared_ptr<SpeexEchoState> echo(s.speex_echo_state_init(frame, tail), s.speex_echo_state_destroy);
    int rate = static_cast<int>(sample_rate);
    s.speex_echo_ctl(echo.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::shared_ptr<SpeexPreprocessState> preprocess;
    if (suppress) {
      preprocess.reset(s.speex_preprocess_state_init(frame, rate), s.speex_preprocess_state_destroy);
      s.speex_preprocess_ctl(preprocess.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echo.get());
    }
    Engine engine;
    engine.frame = [echo, preprocess](const std::int16_t* reference, const std::int16_t* microphone, std::int16_t* out) {
      const Speexdsp& t = *speexdsp();
      t.speex_echo_cancellation(echo.get(), microphone, reference, out);
      if (preprocess) t.speex_preprocess_run(preprocess.get(), out);
    };
    return engine;
  };
}

Engine webrtc_aec(unsigned rate) {
  const std::size_t samples = rate / 100;
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::shared_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(true);
  auto far = std::make_shared<webrtc::AudioFrame>();
  auto near = std::make_shared<webrtc::AudioFrame>();
  for (auto* frame : {far.get(), near.get()}) {
    frame->sample_rate_hz_ = static_cast<int>(rate);
    frame->num_channels_ = 1;
    frame->samples_per_channel_ = samples;
  }
  Engine engine;
  engine.frame = [apm, far, near, samples](const std::int16_t* reference, const std::int16_t* microphone,
                                           std::int16_t* out) {
    std::copy_n(reference, samples, far->data_);
    std::copy_n(microphone, samples, near->data_);
    apm->ProcessReverseStream(far.get());
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(near.get());
    std::copy_n(near->data_, samples, out);
  };
  return engine;
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Result {
  std::vector<float> cleaned;  // on the microphone's timeline
  double cpu_percent = 0.0;
};

// The CPU time is the least of a few runs from a fresh engine: the machine
// is shared, and what others do only ever adds to it.
constexpr int kRuns = 3;

Result run(const Factory& factory, const Scene& scene) {
  const std::size_t frame = scene.rate / 100;
  const std::size_t frames = scene.microphone.size() / frame;
  std::vector<std::int16_t> out(frames * frame);
  double cpu = 0.0;
  std::size_t latency = 0;
  for (int r = 0; r < kRuns; ++r) {
    Engine engine = factory(scene.rate);
    latency = engine.latency;
    const double start = thread_seconds();
    for (std::size_t f = 0; f < frames; ++f) {
      engine.frame(&scene.reference[f * frame], &scene.microphone[f * frame], &out[f * frame]);
    }
    const double seconds = thread_seconds() - start;
    cpu = r == 0 ? seconds : std::min(cpu, seconds);
  }
  Result result;
  result.cpu_percent = 100.0 * cpu / (static_cast<double>(out.size()) / scene.rate);
  result.cleaned.assign(out.begin() + static_cast<std::ptrdiff_t>(latency), out.end());
  result.cleaned.resize(scene.microphone.size(), 0.0f);
  return result;
}

double energy(const std::vector<float>& a, const std::vector<float>* minus, const std::vector<Span>& spans) {
  double sum = 0.0;
  for (const auto& [first, last] : spans) {
    for (std::size_t i = first; i < last && i < a.size(); ++i) {
      const double d = a[i] - (minus != nullptr ? (*minus)[i] : 0.0f);
      sum += d * d;
    }
  }
  return sum;
}

double erle(const Scene& scene, const std::vector<float>& cleaned, double from, double to) {
  std::vector<Span> spans;
  for (auto [first, last] : scene.far_speech) {
    first = std::max(first, scene.at(from));
    last = std::min(last, scene.at(to));
    if (first < last) spans.emplace_back(first, last);
  }
  return 10.0 * std::log10(energy(scene.echo, nullptr, spans) / energy(cleaned, nullptr, spans));
}


using Engines = std::vector<std::pair<std::string, Factory>>;

// One scene, every engine on it and on the headset's microphone.
void compare(const Engines& engines, unsigned rate, double delay, double next) {
  const Scene scene =
      quorvel::testing::make_scene(rate, kSceneSeconds, kFarTalk, kNearTalk, {{0.0, delay, 1}, {kPathChange, next, 2}});
  const Scene headset = quorvel::testing::make_scene(rate, kSceneSeconds, kFarTalk, kNearTalk, {});
  const std::vector<float> near(scene.near.begin(), scene.near.end());
  const std::vector<float> headset_microphone(headset.microphone.begin(), headset.microphone.end());
  const double voice = energy(near, nullptr, scene.near_speech);
  std::printf("== %u kHz, echo %.0f ms late, then %.0f ms from %.0f s\n", rate / 1000, delay, next, kPathChange);
  std::printf("%-44s %7s %7s %7s %7s %8s %9s %9s %6s\n", "", "3-6 s", "6-9 s", "chg+3", "chg+6", "voice", "residual",
              "headset", "CPU %");
  for (const auto& [name, factory] : engines) {
    const Result r = run(factory, scene);
    const Result h = run(factory, headset);
    const std::vector<Span> all{{0, headset_microphone.size()}};
    std::printf("%-44s %7.1f %7.1f %7.1f %7.1f %+8.2f %9.1f %9.1f %6.2f\n", name.c_str(), erle(scene, r.cleaned, 3, 6),
                erle(scene, r.cleaned, 6, 9), erle(scene, r.cleaned, kPathChange + 3, kPathChange + 6),
                erle(scene, r.cleaned, kPathChange + 6, kSceneSeconds),
                10 * std::log10(energy(r.cleaned, nullptr, scene.near_speech) / voice),
                10 * std::log10(voice / energy(r.cleaned, &near, scene.near_speech)),
                10 * std::log10(energy(h.cleaned, &headset_microphone, all) / energy(headset_microphone, nullptr, all)),
                (r.cpu_percent + h.cpu_percent) / 2);
  }
  std::printf("\n");
}

}  // namespace

int main() {
  Engines engines{{"ours (200 ms after its delay)", ours}};
  if (speexdsp() != nullptr) {
    engines.emplace_back("speexdsp, 200 ms tail", speex(0.2, false));
    engines.emplace_back("speexdsp, 700 ms tail", speex(0.7, false));
    engines.emplace_back("speexdsp, 700 ms + suppression", speex(0.7, true));
  } else {
    std::printf("libspeexdsp.so.1 not found: its rows are left out\n");
  }
  engines.emplace_back("webrtc 0.3 AEC (extended, delay-agnostic)", webrtc_aec);

  std::printf("espeak-ng speech; ERLE in dB where only the far side talks; while both talk, the voice's level\n"
              "against the clean voice and the echo plus distortion left under it; CPU in %% of one core.\n\n");
  for (const unsigned rate : kRates) {
    compare(engines, rate, 20, 400);
    compare(engines, rate, 150, 20);
    compare(engines, rate, 400, 150);
  }
}
