// The whole engine at the built-in english sizes, on random weights: a two-sentence text from a
// stored voice state (as a predefined voice is used), for both backbone weight kinds, on 1 and 4
// compute threads (the argument "threads"). Reported per run:
// - x_realtime: seconds of audio per second of generation; first_audio_ms: from the call to the
//   first samples handed to the callback;
// - step_ms: the generating thread's time per frame (backbone, then flow sampler: backbone_ms,
//   sampler_ms), beside bound_ms, the time to stream the weights one frame reads at the read
//   bandwidth measured here on the same number of threads (read_GBps), and their ratio;
// - decode_ms: the decoder thread's codec time per frame (it decodes 1, 2, then 4 frames per
//   call), and largest_batch;
// - prompt_ms: the text prompts of a run, and per token (the random model's tokenizer is
//   character-level, so its sentences have about three times the tokens of a trained one's).
// steps_alone runs the frame step without a decoder beside it, for comparison.
//
// The checkpoint, its tokenizer and configuration come from the checkpoint tool and the voice state
// from cloning a synthetic recording; all are written once into the cache folder
// FENWYN_BENCH_CACHE (default: bench-cache in the build tree) and reused by later runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "config.h"
#include "model.h"
#include "tensor/pool.h"
#include "weights.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fenwyn_tts::TtsModel;
using fenwyn_tts::VoiceState;

constexpr const char* kText =
    "The quick brown fox jumps over the lazy dog. It was a bright cold day in April.";
constexpr std::size_t kMaxTokens = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(errors::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  return std::move(*r);
}

fs::path cache_dir() {
  const char* env = std::getenv("FENWYN_BENCH_CACHE");
  return fs::path(env && *env ? env : FENWYN_BENCH_CACHE_DIR) / "english";
}

// The checkpoint tool, once: model.safetensors, tokenizer.json and config.yaml. The end-of-speech
// bias keeps speech going, so every segment runs to its frame cap and every run is as long.
const fs::path& model_dir() {
  static const fs::path dir = [] {
    const fs::path d = cache_dir();
    if (fs::exists(d / "config.yaml") && fs::exists(d / "model.safetensors") &&
        fs::exists(d / "tokenizer.json")) {
      return d;
    }
    fs::create_directories(d);
    std::fprintf(stderr, "engine_bench: writing the random english model into %s\n", d.c_str());
    const std::string tool = FENWYN_CHECKPOINT_TOOL;
    std::vector<std::string> args = {tool,
                                     "--language",
                                     "english",
                                     "--eos-bias",
                                     "-10",
                                     "--output",
                                     (d / "model.safetensors").string(),
                                     "--tokenizer-output",
                                     (d / "tokenizer.json").string(),
                                     "--config-output",
                                     (d / "config.yaml").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      die("cannot start " + tool);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("the checkpoint tool failed");
    }
    return d;
  }();
  return dir;
}

fenwyn_tts::Config config() {
  const std::string path = (model_dir() / "config.yaml").string();
  return must(fenwyn_tts::Config::load(std::nullopt, path), "cannot load the configuration").first;
}

template <typename Lin>
const TtsModel<Lin>& model() {
  static const TtsModel<Lin> m =
      must(TtsModel<Lin>::load(config(), fenwyn_tts::Origin::custom("bench"), {}), "cannot load");
  return m;
}

// A 16-bit mono WAV of ten seconds of a hummed tone with a few harmonics.
void write_recording(const fs::path& path) {
  const std::uint32_t rate = 24000, n = 10 * rate;
  std::string bytes = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  };
  const auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  u32(36 + 2 * n);
  bytes += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(2 * rate), u16(2), u16(16);
  bytes += "data";
  u32(2 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f = 130 + 6 * std::sin(2 * M_PI * 5 * t);
    const double v = 0.25 * std::sin(2 * M_PI * f * t) + 0.12 * std::sin(4 * M_PI * f * t);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(32767 * v)));
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// The stored voice state, read as a predefined voice is read: from its file.
const VoiceState& voice() {
  static const VoiceState v = [] {
    const fs::path file = cache_dir() / "voice.safetensors";
    if (!fs::exists(file)) {
      const fs::path wav = cache_dir() / "voice.wav";
      write_recording(wav);
      const VoiceState cloned = must(
          model<tensor::Linear>().get_state_for_audio_prompt(wav.string(), true), "cannot clone");
      if (auto r = cloned.export_to(file); !r) die(r.error().to_string());
    }
    return must(model<tensor::Linear>().import_state(file), "cannot read the voice");
  }();
  return v;
}

// ---- memory bandwidth -------------------------------------------------------------------------

__attribute__((target("avx2"))) std::uint64_t read_avx2(const std::uint64_t* p, std::size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) sum += p[i];
  return sum;
}

std::uint64_t read_plain(const std::uint64_t* p, std::size_t n) {
  std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) s0 += p[i], s1 += p[i + 1], s2 += p[i + 2], s3 += p[i + 3];
  for (; i < n; ++i) s0 += p[i];
  return s0 + s1 + s2 + s3;
}

// Bytes per second that `threads` threads read from memory at once, the best of a few passes over
// a buffer far larger than the caches.
double read_bandwidth(std::size_t threads) {
  static std::mutex mutex;
  static std::map<std::size_t, double> measured;
  std::lock_guard lock(mutex);
  if (auto it = measured.find(threads); it != measured.end()) return it->second;
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  const std::size_t words = kBytes / 8;
  std::unique_ptr<std::uint64_t[], decltype(&std::free)> buffer(
      static_cast<std::uint64_t*>(std::aligned_alloc(64, kBytes)), &std::free);
  for (std::size_t i = 0; i < words; ++i) buffer[i] = i;
  const bool avx2 = __builtin_cpu_supports("avx2");
  std::atomic<std::uint64_t> sink{0};
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    const std::size_t slice = words / threads / 16 * 16;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const std::uint64_t* p = buffer.get() + t * slice;
        sink += avx2 ? read_avx2(p, slice) : read_plain(p, slice);
      });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(slice * threads * 8) / seconds);
  }
  benchmark::DoNotOptimize(sink.load());
  measured[threads] = best;
  return best;
}

// ---- what one frame reads ---------------------------------------------------------------------

// The weight bytes a frame step streams: every flow-model tensor except the text table, the
// speaker parts and the latent statistics (used once per segment or by the decoder), with the
// backbone's four linear maps per layer in the weight kind's own size.
template <typename Lin>
std::uint64_t frame_weight_bytes() {
  const auto file =
      must(fenwyn_tts::weights::SafetensorsFile::open(model_dir() / "model.safetensors"),
           "cannot read the checkpoint");
  std::uint64_t bytes = 0;
  for (const auto& [name, info] : file.tensors()) {
    if (!name.starts_with("flow_lm.")) continue;
    if (name.starts_with("flow_lm.conditioner.") ||
        name.starts_with("flow_lm.condition_provider.") || name == "flow_lm.speaker_proj_weight" ||
        name == "flow_lm.emb_mean" || name == "flow_lm.emb_std" || name == "flow_lm.bos_emb") {
      continue;
    }
    std::uint64_t count = 1;
    for (std::size_t d : info.shape) count *= d;
    const bool backbone_linear = name.starts_with("flow_lm.transformer.layers.") &&
                                 name.ends_with(".weight") &&
                                 (name.find(".self_attn.") != std::string::npos ||
                                  name.find(".linear") != std::string::npos);
    if (std::is_same_v<Lin, tensor::QLinear> && backbone_linear && info.shape.size() == 2) {
      const std::uint64_t blocks = (info.shape[1] + 31) / 32;
      bytes += info.shape[0] * blocks * (32 + 4);
    } else {
      bytes += count * 4;
    }
  }
  return bytes;
}

// ---- the benchmark ----------------------------------------------------------------------------

template <typename Lin>
void BM_generate(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const TtsModel<Lin>& m = model<Lin>();
  const VoiceState& v = voice();
  const double bandwidth = read_bandwidth(threads);
  const double weight_bytes = static_cast<double>(frame_weight_bytes<Lin>());
  const tensor::ThreadLimit limit(threads);

  fenwyn_tts::generation::GenerationTimings total;
  double audio_seconds = 0, wall_seconds = 0, first_audio = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    fenwyn_tts::generation::GenerationTimings timings;
    std::uint64_t samples = 0;
    std::optional<Clock::time_point> first;
    const std::atomic<bool> cancel{false};
    const fenwyn_tts::PcmCallback callback = [&](std::span<const float> s) -> errors::Status {
      if (!first) first = Clock::now();
      samples += s.size();
      return {};
    };
    const auto start = Clock::now();
    const auto r =
        m.generate_audio_stream(v, kText, kMaxTokens, std::nullopt, cancel, callback, &timings);
    const auto end = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    total += timings;
    audio_seconds += static_cast<double>(samples) / m.sample_rate();
    wall_seconds += std::chrono::duration<double>(end - start).count();
    first_audio += std::chrono::duration<double>(*first - start).count();
    ++runs;
  }
  const auto per_frame_ms = [](std::chrono::nanoseconds t, std::uint64_t frames) {
    return frames ? std::chrono::duration<double, std::milli>(t).count() / frames : 0.0;
  };
  const double step_ms = per_frame_ms(total.step_time, total.steps);
  const double bound_ms = weight_bytes / bandwidth * 1e3;
  state.counters["x_realtime"] = audio_seconds / wall_seconds;
  state.counters["first_audio_ms"] = first_audio / runs * 1e3;
  state.counters["audio_s"] = audio_seconds / runs;
  // The prompt cost per token tells what a trained tokenizer's shorter prompts cost.
  std::size_t tokens = 0, first_tokens = 0;
  for (const auto& segment : must(fenwyn_tts::text::split_into_best_sentences(
                                      m.tokenizer(), kText, kMaxTokens, m.text_options()),
                                  "cannot split")) {
    const auto prepared =
        must(fenwyn_tts::text::prepare_text_prompt(segment, m.text_options()), "cannot prepare");
    const std::size_t n = must(m.tokenizer().encode(prepared.text), "cannot encode").size();
    if (tokens == 0) first_tokens = n;
    tokens += n;
  }
  const double prompt_ms =
      std::chrono::duration<double, std::milli>(total.text_prompts).count() / runs;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["first_tokens"] = static_cast<double>(first_tokens);
  state.counters["prompt_ms"] = prompt_ms;
  state.counters["prompt_ms_per_token"] = prompt_ms / static_cast<double>(tokens);
  state.counters["step_ms"] = step_ms;
  state.counters["backbone_ms"] = per_frame_ms(total.backbone_time, total.steps);
  state.counters["sampler_ms"] = per_frame_ms(total.sampler_time, total.steps);
  state.counters["bound_ms"] = bound_ms;
  state.counters["step_per_bound"] = step_ms / bound_ms;
  state.counters["weights_MB"] = weight_bytes / 1e6;
  state.counters["read_GBps"] = bandwidth / 1e9;
  state.counters["decode_ms"] = per_frame_ms(total.decoder_time, total.decoded_frames);
  state.counters["largest_batch"] = static_cast<double>(total.largest_batch);
}

// The generating thread's frame step alone, without a decoder beside it: the same backbone step
// and flow sampler as the engine's loop, 100 frames after a text prompt from the stored voice.
// The difference to step_ms above is what the decoder thread costs the generating thread.
template <typename Lin>
void BM_steps_alone(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto& tts = model<Lin>().model();
  const auto& flow = tts.flow_lm;
  const VoiceState& v = voice();
  const double bandwidth = read_bandwidth(threads);
  const double weight_bytes = static_cast<double>(frame_weight_bytes<Lin>());
  const tensor::ThreadLimit limit(threads);
  constexpr std::size_t kFrames = 100, kTokens = 20;
  auto noise = must(fenwyn_tts::NoiseRng::with_seed(0.3f, std::nullopt, 42), "noise");
  const std::vector<std::uint32_t> ids(kTokens, 7);
  std::chrono::nanoseconds total{0};
  std::size_t frames = 0;
  for (auto _ : state) {
    auto cache = must(zorv::StreamingTransformerState{v.layers}.with_seq_budget(
                          v.prompt_positions() + kTokens + kFrames),
                      "budget");
    const auto text = must(flow.conditioner.embed_tokens(ids), "embed");
    if (auto r = tts.run_backbone_and_increment(
            cache, text, must(tensor::Tensor::zeros({1, 0, flow.ldim}), "zeros"));
        !r) {
      die(r.error().to_string());
    }
    tensor::Tensor input = must(flow.bos_emb.reshape({1, 1, flow.ldim}), "bos");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto h = must(flow.input_linear.forward(input), "input");
      auto y =
          must(flow.out_norm.forward(must(flow.transformer.forward(h, cache), "backbone")), "norm");
      y = must(y.reshape({1, must(y.dim(-1), "dim")}), "reshape");
      auto [latent, eos] = must(flow.sample_from(y, 1, 1, noise), "sample");
      benchmark::DoNotOptimize(eos);
      input = latent;
    }
    total += Clock::now() - start;
    frames += kFrames;
  }
  const double step_ms = std::chrono::duration<double, std::milli>(total).count() / frames;
  const double bound_ms = weight_bytes / bandwidth * 1e3;
  state.counters["step_ms"] = step_ms;
  state.counters["bound_ms"] = bound_ms;
  state.counters["step_per_bound"] = step_ms / bound_ms;
  state.counters["read_GBps"] = bandwidth / 1e9;
}

// 1 and 4 compute threads; a run takes seconds, so a few iterations suffice.
void on_1_and_4_threads(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")
      ->Arg(1)
      ->Arg(4)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK_TEMPLATE(BM_steps_alone, tensor::Linear)->Apply(on_1_and_4_threads);
BENCHMARK_TEMPLATE(BM_steps_alone, tensor::QLinear)->Apply(on_1_and_4_threads);
BENCHMARK_TEMPLATE(BM_generate, tensor::Linear)->Apply(on_1_and_4_threads);
BENCHMARK_TEMPLATE(BM_generate, tensor::QLinear)->Apply(on_1_and_4_threads);

}  // namespace

int main(int argc, char** argv) {
  // Four workers unless the environment chose otherwise: the runs limit themselves to fewer.
  if (!std::getenv(tensor::kNumThreadsEnv)) {
    if (auto r = tensor::set_num_threads(4); !r) die(r.error().to_string());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
