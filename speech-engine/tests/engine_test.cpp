// The engine on the tiny random-weight model: loading (the weight locations, the refusals before
// anything is fetched), generation through the callback for both weight kinds, the seed, the
// end-of-speech outcome, cancellation, failing callbacks, and voices from recordings, files and
// the predefined catalogue.
#include "model.h"

#include <cmath>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio.h"
#include "fake_http_server.h"
#include "log_capture.h"
#include "resample.h"
#include "test_env.h"

namespace fenwyn_tts {
namespace {

namespace fs = std::filesystem;
using hub::testing::FakeHttpServer;
using hub::testing::FakeRequest;
using hub::testing::reply;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::LoggedRecord;

constexpr std::size_t kFrameSamples = 1920;  // 24 000 Hz at 12.5 frames per second
constexpr const char* kText = "Hello there, my friend. This is a test of the engine.";

Config load_config(const char* path) {
  auto loaded = Config::load(std::nullopt, path);
  EXPECT_TRUE(loaded) << loaded.error().to_string();
  return std::move(loaded->first);
}

// A 16-bit mono WAV of a 220 Hz tone.
void write_wav(const fs::path& path, std::uint32_t rate, double seconds) {
  const auto n = static_cast<std::uint32_t>(rate * seconds);
  std::string bytes;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  };
  const auto u16 = [&](std::uint16_t v) {
    bytes += static_cast<char>(v & 0xff);
    bytes += static_cast<char>(v >> 8);
  };
  bytes += "RIFF";
  u32(36 + 2 * n);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(2 * rate);
  u16(2);
  u16(16);
  bytes += "data";
  u32(2 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 220.0 * i / rate))));
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Collected {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::size_t> chunks;
  PcmCallback callback() {
    return [this](std::span<const float> s) -> errors::Status {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), s.begin(), s.end());
      chunks.push_back(s.size());
      return {};
    };
  }
};

bool logged(const std::vector<LoggedRecord>& records, std::string_view prefix) {
  for (const auto& r : records) {
    if (r.message.starts_with(prefix)) return true;
  }
  return false;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(LogCapture::get(), nullptr);
    env_.set("HOME", dir_.path().string())
        .set("HF_HUB_CACHE", (dir_.path() / "hub").string())
        .set("HF_HOME", (dir_.path() / "hf").string())
        .set("HF_TOKEN", std::nullopt)
        .set("HF_HUB_OFFLINE", std::nullopt)
        .set("FENWYN_TTS_SEED", std::nullopt)
        .set(generation::kErrorWithoutEosVariable, std::nullopt);
    LogCapture::get()->take();
  }

  template <typename Lin>
  TtsModel<Lin> load(const char* config_path, const ModelOptions& options = {}) {
    auto model =
        TtsModel<Lin>::load(load_config(config_path), Origin::custom(config_path), options);
    EXPECT_TRUE(model) << model.error().to_string();
    return std::move(*model);
  }

  fs::path recording(double seconds, std::uint32_t rate = 24000) {
    const fs::path path = dir_.path() / fmt::format("voice-{}-{}.wav", seconds, rate);
    write_wav(path, rate, seconds);
    return path;
  }

  hub::testing::TempDir dir_;
  hub::testing::ScopedEnv env_;
};

template <typename Lin>
class EngineKinds : public EngineTest {};
using WeightKinds = ::testing::Types<tensor::Linear, tensor::QLinear>;
TYPED_TEST_SUITE(EngineKinds, WeightKinds);

TYPED_TEST(EngineKinds, GeneratesEverySegmentThroughTheCallback) {
  const auto model = this->template load<TypeParam>(FENWYN_TINY_CONFIG);
  EXPECT_EQ(model.sample_rate(), 24000u);
  EXPECT_EQ(model.num_layers(), 2u);
  EXPECT_EQ(model.num_kv_heads(), 4u);
  EXPECT_EQ(model.head_dim(), 8u);
  EXPECT_TRUE(model.voice_cloning());
  EXPECT_TRUE(model.has_voice_encoder());

  const auto voice = model.get_state_for_audio_prompt(this->recording(1.0).string(), false);
  ASSERT_TRUE(voice) << voice.error().to_string();

  // A budget that cuts the text into two sentences.
  const std::size_t max_tokens = 30;
  const auto segments =
      text::split_into_best_sentences(model.tokenizer(), kText, max_tokens, model.text_options());
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);

  Collected out;
  const std::atomic<bool> cancel{false};
  // End of speech is seen in every frame; it counts from frame 6, and 2 frames follow it.
  const auto r = model.generate_audio_stream(*voice, kText, max_tokens, 2, cancel, out.callback());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(out.samples.size(), 2 * 8 * kFrameSamples);
  for (float s : out.samples) ASSERT_TRUE(std::isfinite(s));
  EXPECT_EQ(out.samples[0], 0.0f);  // the fade-in of the first chunk
  EXPECT_NE(out.samples[kFrameSamples], 0.0f);
  const auto records = LogCapture::get()->take();
  EXPECT_TRUE(logged(records, "Prompting text took "));
  EXPECT_TRUE(logged(records, "Average generation step time: "));
  EXPECT_TRUE(logged(records, "Generated: 640 ms of audio in "));

  // The voice is only read: the same call gives as many samples again.
  Collected again;
  ASSERT_TRUE(model.generate_audio_stream(*voice, kText, max_tokens, 2, cancel, again.callback()));
  EXPECT_EQ(again.samples.size(), out.samples.size());
}

TYPED_TEST(EngineKinds, AFixedSeedGivesTheSameSamplesAcrossLoads) {
  const auto generate = [&](const char* seed) {
    hub::testing::ScopedEnv env;
    env.set("FENWYN_TTS_SEED", seed);
    const auto model = this->template load<TypeParam>(FENWYN_TINY_CONFIG);
    const auto voice = model.get_state_for_audio_prompt(this->recording(0.5).string(), false);
    EXPECT_TRUE(voice);
    Collected out;
    const std::atomic<bool> cancel{false};
    EXPECT_TRUE(
        model.generate_audio_stream(*voice, "Good morning.", 50, 1, cancel, out.callback()));
    return out.samples;
  };
  const auto first = generate("7");
  const auto second = generate("7");
  const auto other = generate("8");
  ASSERT_EQ(first.size(), 7 * kFrameSamples);
  EXPECT_EQ(first, second);
  ASSERT_EQ(other.size(), first.size());
  EXPECT_NE(other, first);
}

TYPED_TEST(EngineKinds, ASegmentWithoutEndOfSpeechRunsToItsCap) {
  const auto model = this->template load<TypeParam>(ENGINE_TINY_NO_EOS_CONFIG);
  const auto voice = model.get_state_for_audio_prompt(this->recording(0.5).string(), false);
  ASSERT_TRUE(voice);
  const std::string text = "Hi.";
  const std::size_t tokens =
      model.tokenizer().encode(text::prepare_text_prompt(text, model.text_options())->text)->size();
  const std::size_t cap = *generation::max_frames_for(12.5, tokens);
  const std::atomic<bool> cancel{false};
  Collected out;
  ASSERT_TRUE(model.generate_audio_stream(*voice, text, 50, std::nullopt, cancel, out.callback()));
  EXPECT_EQ(out.samples.size(), cap * kFrameSamples);
  EXPECT_TRUE(logged(LogCapture::get()->take(), "Maximum generation length reached without EOS"));

  this->env_.set(generation::kErrorWithoutEosVariable, "1");
  Collected failed;
  const auto r =
      model.generate_audio_stream(*voice, text, 50, std::nullopt, cancel, failed.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Generation reached maximum length without EOS!");
}

TEST_F(EngineTest, TheThresholdDecidesEndOfSpeech) {
  // Every frame's logit is 10 (give or take 0.01).
  for (const auto& [threshold, frames] :
       {std::pair{9.5f, std::size_t{7}}, std::pair{10.5f, std::size_t{0}}}) {
    SCOPED_TRACE(threshold);
    const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG, {.eos_threshold = threshold});
    EXPECT_EQ(model.model().eos_threshold, threshold);
    const auto voice = model.get_state_for_audio_prompt(recording(0.5).string(), false);
    ASSERT_TRUE(voice);
    Collected out;
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(model.generate_audio_stream(*voice, "Yes.", 50, 1, cancel, out.callback()));
    if (frames != 0) {
      EXPECT_EQ(out.samples.size(), frames * kFrameSamples);
    } else {
      EXPECT_GT(out.samples.size(), 7 * kFrameSamples);
    }
  }
  // Without options: the configuration's defaults (-4 as the tiny configuration sets none).
  const auto defaults = load<tensor::Linear>(FENWYN_TINY_CONFIG, {});
  EXPECT_EQ(defaults.model().eos_threshold, -4.0f);
  EXPECT_EQ(defaults.model().lsd_decode_steps, 1u);
}

TEST_F(EngineTest, CancellationBeforeAndDuring) {
  const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
  const auto voice = model.get_state_for_audio_prompt(recording(0.5).string(), false);
  ASSERT_TRUE(voice);
  {
    const std::atomic<bool> cancel{true};
    Collected out;
    EXPECT_TRUE(model.generate_audio_stream(*voice, kText, 30, 2, cancel, out.callback()));
    EXPECT_TRUE(out.chunks.empty());
  }
  {
    // The first chunk sets the flag: the first segment ends normally, the second never starts.
    std::atomic<bool> cancel{false};
    std::size_t calls = 0, samples = 0;
    const PcmCallback callback = [&](std::span<const float> s) -> errors::Status {
      ++calls;
      samples += s.size();
      cancel.store(true);
      return {};
    };
    EXPECT_TRUE(model.generate_audio_stream(*voice, kText, 30, 2, cancel, callback));
    EXPECT_GE(calls, 1u);
    EXPECT_GT(samples, 0u);
    EXPECT_LE(samples, 8 * kFrameSamples);
    EXPECT_TRUE(logged(LogCapture::get()->take(), "Average generation step time"));
  }
}

TEST_F(EngineTest, AFailingCallbackEndsGenerationWithItsError) {
  const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
  const auto voice = model.get_state_for_audio_prompt(recording(0.5).string(), false);
  ASSERT_TRUE(voice);
  std::size_t calls = 0;
  const PcmCallback failing = [&](std::span<const float>) -> errors::Status {
    ++calls;
    return errors::fail(errors::Error::io(errors::IoKind::BrokenPipe, "client disconnected"));
  };
  const std::atomic<bool> cancel{false};
  const auto r = model.generate_audio_stream(*voice, kText, 30, 2, cancel, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "client disconnected");
  EXPECT_EQ(calls, 1u);
}

TEST_F(EngineTest, PreparationErrorsComeBeforeAnyAudio) {
  const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
  const auto voice = model.get_state_for_audio_prompt(recording(0.5).string(), false);
  ASSERT_TRUE(voice);
  Collected out;
  const std::atomic<bool> cancel{false};
  const auto r = model.generate_audio_stream(*voice, "   ", 50, 2, cancel, out.callback());
  ASSERT_FALSE(r);
  EXPECT_TRUE(out.chunks.empty());
  // A voice of another backbone cannot be budgeted.
  VoiceState foreign = *voice;
  foreign.layers.resize(1);
  EXPECT_FALSE(model.generate_audio_stream(foreign, "Hi.", 50, 2, cancel, out.callback()));
  EXPECT_TRUE(out.chunks.empty());
}

TEST_F(EngineTest, CloningARecording) {
  const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
  // What the encoder sees of a recording: resampled to 24 000 Hz and cut after its last loud part.
  const auto frames_of = [&](const fs::path& path, std::optional<std::uint64_t> seconds) {
    auto audio = audio_read(path.string(), seconds).value();
    auto samples = zorv::audio::resample(audio.samples, audio.sample_rate, 24000).value();
    samples = end_on_pause(std::move(samples), 24000);
    return (samples.size() + kFrameSamples - 1) / kFrameSamples;
  };
  const fs::path long_recording = recording(31.0, 8000);
  {
    SCOPED_TRACE("truncated");
    const auto voice = model.get_state_for_audio_prompt(long_recording.string(), true);
    ASSERT_TRUE(voice) << voice.error().to_string();
    const auto records = LogCapture::get()->take();
    EXPECT_TRUE(logged(records, "Audio truncated to first 30 seconds (240000 samples)"));
    EXPECT_TRUE(logged(records, "Encoding audio prompt took "));
    EXPECT_TRUE(logged(records, "Prompting audio took "));
    EXPECT_TRUE(logged(records, "Size of the model state for audio prompt: 0 MB"));
    ASSERT_EQ(voice->layers.size(), 2u);
    // The speaker sink in front of the recording's frames, in every layer, with no spare room.
    const std::size_t expected = frames_of(long_recording, 30) + 1;
    for (const auto& layer : voice->layers) {
      const auto& s = std::get<zorv::StreamingMHAState>(layer);
      EXPECT_EQ(s.filled, expected);
      EXPECT_EQ(s.k_buf.shape(), (tensor::Shape{1, expected, 4, 8}));
    }
  }
  {
    SCOPED_TRACE("whole");
    const auto voice = model.get_state_for_audio_prompt(long_recording.string(), false);
    ASSERT_TRUE(voice);
    EXPECT_FALSE(logged(LogCapture::get()->take(), "Audio truncated"));
    EXPECT_EQ(voice->prompt_positions(), frames_of(long_recording, std::nullopt) + 1);
  }
  const auto missing = model.get_state_for_audio_prompt((dir_.path() / "none.wav").string(), true);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("none.wav"));
}

TEST_F(EngineTest, AStoredVoiceGeneratesLikeTheOneItWasExportedFrom) {
  const fs::path file = dir_.path() / "voice.safetensors";
  std::vector<float> direct, stored;
  {
    hub::testing::ScopedEnv env;
    env.set("FENWYN_TTS_SEED", "3");
    const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
    const auto voice = model.get_state_for_audio_prompt(recording(0.7).string(), true);
    ASSERT_TRUE(voice);
    ASSERT_TRUE(voice->export_to(file));
    Collected out;
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(model.generate_audio_stream(*voice, "Once more.", 50, 1, cancel, out.callback()));
    direct = out.samples;
  }
  {
    hub::testing::ScopedEnv env;
    env.set("FENWYN_TTS_SEED", "3");
    const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
    const auto voice = model.get_state_for_audio_prompt(file.string(), false);
    ASSERT_TRUE(voice) << voice.error().to_string();
    Collected out;
    const std::atomic<bool> cancel{false};
    ASSERT_TRUE(model.generate_audio_stream(*voice, "Once more.", 50, 1, cancel, out.callback()));
    stored = out.samples;
  }
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(direct, stored);
}

TEST_F(EngineTest, VoiceSourcesByKind) {
  const auto model = load<tensor::Linear>(FENWYN_TINY_CONFIG);
  const auto voice = model.get_state_for_audio_prompt(recording(0.5).string(), false);
  ASSERT_TRUE(voice);
  const fs::path stored = dir_.path() / "v.safetensors";
  ASSERT_TRUE(voice->export_to(stored));

  // A predefined voice with a custom configuration.
  const auto label = model.get_state_for_audio_prompt("alba", false);
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().to_string(),
            std::string("Cannot use predefined voices when the model is not loaded from a config "
                        "associated with a language.Here the origin is ") +
                FENWYN_TINY_CONFIG);

  // A predefined voice of a built-in language: its stored state from the hub.
  std::string served;
  {
    std::ifstream in(stored, std::ios::binary);
    served.assign(std::istreambuf_iterator<char>(in), {});
  }
  FakeHttpServer hub([&](const FakeRequest& req) {
    if (req.target.find("/languages/french/embeddings/alba.safetensors") != std::string::npos) {
      return reply(
          200, "OK",
          {{"X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567"}, {"ETag", "\"v\""}},
          served);
    }
    return reply(404, "Not Found", {}, "");
  });
  env_.set("HF_ENDPOINT", hub.url());
  auto french = TtsModel<tensor::Linear>::load(load_config(FENWYN_TINY_CONFIG),
                                               Origin::language("french"), {});
  ASSERT_TRUE(french);
  const auto alba = french->get_state_for_audio_prompt("alba", false);
  ASSERT_TRUE(alba) << alba.error().to_string();
  EXPECT_EQ(alba->prompt_positions(), voice->prompt_positions());
  ASSERT_EQ(hub.request_count(), 1u);
  EXPECT_THAT(hub.requests()[0].target,
              HasSubstr("/tarnix/fenwyn-tts-without-voice-cloning/resolve/"));
  // A capital letter makes it a recording location, which does not exist.
  const auto capital = french->get_state_for_audio_prompt("Alba", false);
  ASSERT_FALSE(capital);
  EXPECT_EQ(hub.request_count(), 1u);

  // Without voice cloning: recordings are refused, stored states still work.
  const auto plain = load<tensor::Linear>(ENGINE_TINY_NO_CLONING_CONFIG);
  EXPECT_FALSE(plain.has_voice_encoder());
  const auto refused = plain.get_state_for_audio_prompt(recording(0.5).string(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), voice_cloning_unsupported());
  const auto imported = plain.get_state_for_audio_prompt(stored.string(), false);
  ASSERT_TRUE(imported) << imported.error().to_string();
}

// ---- loading ----------------------------------------------------------------------------------

class WeightLocations : public EngineTest {
 protected:
  // A configuration naming the given locations and nothing else that fetches.
  Config config_with(std::optional<std::string> full, std::optional<std::string> fallback,
                     std::optional<std::string> flow_lm, std::optional<std::string> tovu) {
    Config c = load_config(FENWYN_TINY_CONFIG);
    c.weights_path = std::move(full);
    c.weights_path_without_voice_cloning = std::move(fallback);
    c.flow_lm.weights_path = std::move(flow_lm);
    c.tovu.weights_path = std::move(tovu);
    return c;
  }
  std::string unreachable(const std::string& name) {
    if (!closed_port_) {
      FakeHttpServer closed([](const FakeRequest&) { return reply(200, "OK", {}, ""); });
      closed_port_ = closed.port();
    }
    return fmt::format("http://127.0.0.1:{}/{}", *closed_port_, name);
  }
  std::optional<int> closed_port_;
};

TEST_F(WeightLocations, Table) {
  FakeHttpServer host([](const FakeRequest& req) { return reply(200, "OK", {}, req.target); });
  const std::string url = host.url();
  struct Case {
    const char* what;
    Config config;
    std::string error;                  // empty: success
    std::vector<std::string> got = {};  // targets fetched from the host, in order
    bool full = false, flow_lm = false, tovu = false;
    bool voice_cloning = false;
    std::vector<std::string> info = {};
  };
  std::vector<Case> cases;
  cases.push_back({"codec alone", config_with({}, {}, {}, url + "/t.safetensors"),
                   "If you specify tovu.weights_path you should specify flow_lm.weights_path or "
                   "weights_path"});
  cases.push_back({"nothing", config_with({}, url + "/fallback.safetensors", {}, {}),
                   "No weights_path specified for the TTSModel, the model would be uninitialized"});
  cases.push_back({"flow model alone", config_with({}, {}, url + "/f.safetensors", {}),
                   "flow_lm.weights_path needs tovu.weights_path, for the Tovu weights"});
  cases.push_back(
      {"full and codec, the flow model ignored",
       config_with(url + "/m.safetensors", {}, url + "/f.safetensors", url + "/t.safetensors"),
       "",
       {"/t.safetensors", "/m.safetensors"},
       true,
       false,
       true,
       true,
       {"Loading Tovu weights from " + url + "/t.safetensors",
        "Loading TTSModel weights from " + url + "/m.safetensors"}});
  cases.push_back({"flow model and codec",
                   config_with({}, {}, url + "/f.safetensors", url + "/t2.safetensors"),
                   "",
                   {"/t2.safetensors", "/f.safetensors"},
                   false,
                   true,
                   true,
                   true,
                   {"Loading Tovu weights from " + url + "/t2.safetensors",
                    "Loading FlowLM weights from " + url + "/f.safetensors"}});
  LogCapture::get()->take();  // the configuration loads above
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = host.request_count();
    auto chosen = choose_weights(c.config);
    std::vector<std::string> got;
    for (std::size_t i = before; i < host.request_count(); ++i) {
      got.push_back(host.requests()[i].target);
    }
    EXPECT_EQ(got, c.got);
    const auto records = LogCapture::get()->take();
    if (!c.error.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().to_string(), c.error);
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(chosen->files.full.has_value(), c.full);
    EXPECT_EQ(chosen->files.flow_lm.has_value(), c.flow_lm);
    EXPECT_EQ(chosen->files.tovu.has_value(), c.tovu);
    EXPECT_EQ(chosen->voice_cloning, c.voice_cloning);
    std::vector<std::string> info;
    for (const auto& r : records) {
      EXPECT_EQ(r.level, logfacade::Level::Info);
      EXPECT_EQ(r.target, "fenwyn_tts::model");
      info.push_back(r.message);
    }
    EXPECT_EQ(info, c.info);
  }
}

TEST_F(WeightLocations, TheFallbackWithoutVoiceCloning) {
  const std::string full = unreachable("m.safetensors");
  {
    SCOPED_TRACE("fallback used");
    const auto chosen = choose_weights(config_with(full, FENWYN_TINY_WEIGHTS, {}, {}));
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(chosen->files.full, fs::path(FENWYN_TINY_WEIGHTS));
    EXPECT_FALSE(chosen->voice_cloning);
    const auto records = LogCapture::get()->take();
    std::vector<LoggedRecord> debug;
    for (const auto& r : records) {
      if (r.level == logfacade::Level::Debug) debug.push_back(r);
    }
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].target, "fenwyn_tts::model");
    EXPECT_THAT(debug[0].message,
                ::testing::StartsWith("falling back to the weights without voice cloning: "
                                      "cannot download " +
                                      full + ": "));
  }
  {
    SCOPED_TRACE("both unreachable: the fallback's error");
    const std::string fallback = unreachable("plain.safetensors");
    const auto chosen = choose_weights(config_with(full, fallback, {}, {}));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message(), "cannot download " + fallback);
    LogCapture::get()->take();
  }
  {
    SCOPED_TRACE("no fallback: the fetch's error");
    const auto chosen = choose_weights(config_with(full, {}, {}, {}));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().message(), "cannot download " + full);
    const auto records = LogCapture::get()->take();
    for (const auto& r : records) EXPECT_NE(r.level, logfacade::Level::Debug);
  }
  {
    SCOPED_TRACE("a whole load from the fallback has no voice cloning");
    auto model = TtsModel<tensor::Linear>::load(config_with(full, FENWYN_TINY_WEIGHTS, {}, {}),
                                                Origin::custom("custom.yaml"), {});
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_FALSE(model->voice_cloning());
    const auto refused = model->get_state_for_audio_prompt(recording(0.5).string(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), voice_cloning_unsupported());
  }
}

TEST_F(WeightLocations, RefusalsBeforeAnythingIsFetched) {
  FakeHttpServer host([](const FakeRequest&) { return reply(200, "OK", {}, ""); });
  const std::string weights = host.url() + "/m.safetensors";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(Config&)> change;
    ModelOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"a noise clamp that is not a number",
       [](Config&) {},
       {.noise_clamp = nan},
       "the noise clamp must be a number, not NaN"},
      {"sample rate 0",
       [](Config& c) { c.tovu.sample_rate = 0; },
       {},
       "tovu.sample_rate must be above 0"},
      {"frame rate 0",
       [](Config& c) { c.tovu.frame_rate = 0.0; },
       {},
       "tovu.frame_rate must be a finite number above 0, got 0"},
      {"negative frame rate",
       [](Config& c) { c.tovu.frame_rate = -12.5; },
       {},
       "tovu.frame_rate must be a finite number above 0, got -12.5"},
      {"infinite frame rate",
       [&](Config& c) { c.tovu.frame_rate = inf; },
       {},
       "tovu.frame_rate must be a finite number above 0, got inf"},
      {"frame rate NaN",
       [&](Config& c) { c.tovu.frame_rate = nan; },
       {},
       "tovu.frame_rate must be a finite number above 0, got nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config = config_with(weights, {}, {}, {});
    c.change(config);
    const auto model =
        TtsModel<tensor::Linear>::load(std::move(config), Origin::custom("c.yaml"), c.options);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().to_string(), c.error);
  }
  EXPECT_EQ(host.request_count(), 0u);
  LogCapture::get()->take();

  // A zero step count is refused after the fetch and the tokenizer, for the lsd flow.
  const auto zero = TtsModel<tensor::Linear>::load(load_config(FENWYN_TINY_CONFIG),
                                                   Origin::custom("c.yaml"), {.decode_steps = 0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "the number of sampler decode steps must be positive");
  EXPECT_TRUE(logged(LogCapture::get()->take(), "Loading TTSModel weights from "));
  // An infinite temperature, from the noise source.
  const auto hot = TtsModel<tensor::Linear>::load(load_config(FENWYN_TINY_CONFIG),
                                                  Origin::custom("c.yaml"), {.temperature = inf});
  ASSERT_FALSE(hot);
  EXPECT_EQ(hot.error().to_string(),
            "variation parameter is non-finite in (log)normal distribution");
}

TEST_F(EngineTest, ModelsMoveAndVoicesOutliveThem) {
  auto model = load<tensor::QLinear>(FENWYN_TINY_CONFIG);
  const auto voice = model.get_state_for_audio_prompt(recording(0.5).string(), false);
  ASSERT_TRUE(voice);
  TtsModel<tensor::QLinear> moved = std::move(model);
  Collected out;
  const std::atomic<bool> cancel{false};
  EXPECT_TRUE(moved.generate_audio_stream(*voice, "Moved.", 50, 1, cancel, out.callback()));
  EXPECT_EQ(out.samples.size(), 7 * kFrameSamples);
}

}  // namespace
}  // namespace fenwyn_tts
