// The streaming WAV writer and the byte sinks it writes to.
//
// Speech leaves the engine as 16-bit mono PCM in a WAV stream written while it is generated: to
// a file or standard output (the command line) or into an HTTP response body. The header goes
// out first with placeholder sizes; at the end, where the sink can go back to the header, it is
// rewritten with the true sizes.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace fenwyn_tts {

using Bytes = std::span<const std::uint8_t>;

// Data size announced by a stream that can never patch its header.
inline constexpr std::uint64_t UNSEEKABLE_DATA_SIZE = 2'000'000'000;
// Largest data size a header can state (the RIFF size, 36 more, must fit 32 bits).
inline constexpr std::uint64_t MAX_DATA_SIZE = 4'294'967'259;
inline constexpr std::size_t WAV_HEADER_SIZE = 44;

// A byte sink: writes all of a byte range or fails, and flushes.
template <typename W>
concept ByteSink = requires(W& w, Bytes bytes) {
  { w.write_all(bytes) } -> std::same_as<errors::Status>;
  { w.flush() } -> std::same_as<errors::Status>;
};

// A byte sink that may go back to its first byte; `rewind` says whether it could.
template <typename S>
concept WavSink = ByteSink<S> && requires(S& s) {
  { s.rewind() } -> std::same_as<bool>;
};

// The interface of a boxed WavSink (what `open_output` returns). Implementations give `write`,
// `flush` and `rewind`; `write_all` keeps the general byte-sink behaviour built on `write`.
class WavSinkBox {
 public:
  virtual ~WavSinkBox() = default;

  // Writes some of `bytes` (at least one unless `bytes` is empty) and says how many.
  virtual errors::Result<std::size_t> write(Bytes bytes) = 0;
  virtual errors::Status flush() = 0;
  // Writes all of `bytes`, retrying interrupted writes; a write of 0 bytes fails as write-zero.
  virtual errors::Status write_all(Bytes bytes);
  virtual bool rewind() = 0;
};
static_assert(WavSink<WavSinkBox>);

// A sink over an open file descriptor that it owns. It remembers the position it started at:
// `rewind` goes back there, not to offset 0, so that bytes before it are never overwritten, and
// writes after a rewind are positional, so the descriptor's offset (which a shell may share with
// the commands that follow) stays at the end of what was written.
class FileSink final : public WavSinkBox {
 public:
  // Takes over `fd`; `origin` is the file offset at which this sink's first byte lands.
  FileSink(int fd, std::uint64_t origin);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  errors::Result<std::size_t> write(Bytes bytes) override;
  errors::Status flush() override;
  bool rewind() override;

 private:
  int fd_;
  std::uint64_t origin_;
  std::optional<std::uint64_t> position_;  // set after a rewind: where the next write goes
};

// The process's standard output: each write holds the standard-output stream's lock for that
// write (after pushing out anything buffered there), flush flushes the stream.
class StdoutWriter {
 public:
  errors::Result<std::size_t> write(Bytes bytes);
  errors::Status write_all(Bytes bytes);
  errors::Status flush();
};

// Wraps any byte sink as a WavSink that never rewinds; writes and flushes go to the wrapped sink.
template <ByteSink W>
class Unseekable {
 public:
  explicit Unseekable(W inner) : inner_(std::move(inner)) {}

  errors::Result<std::size_t> write(Bytes bytes) requires requires(W& w) {
    { w.write(bytes) } -> std::same_as<errors::Result<std::size_t>>;
  }
  { return inner_.write(bytes); }
  errors::Status write_all(Bytes bytes) { return inner_.write_all(bytes); }
  errors::Status flush() { return inner_.flush(); }
  bool rewind() { return false; }

 private:
  W inner_;
};

// Boxes any WavSink behind the WavSinkBox interface.
template <WavSink S>
class WavSinkAdapter final : public WavSinkBox {
 public:
  explicit WavSinkAdapter(S inner) : inner_(std::move(inner)) {}

  errors::Result<std::size_t> write(Bytes bytes) override {
    if constexpr (requires { inner_.write(bytes); }) {
      return inner_.write(bytes);
    } else {
      TRYV(inner_.write_all(bytes));
      return bytes.size();
    }
  }
  errors::Status write_all(Bytes bytes) override { return inner_.write_all(bytes); }
  errors::Status flush() override { return inner_.flush(); }
  bool rewind() override { return inner_.rewind(); }

 private:
  S inner_;
};

template <WavSink S>
std::unique_ptr<WavSinkBox> box_wav_sink(S sink) {
  return std::make_unique<WavSinkAdapter<S>>(std::move(sink));
}

// The command line's output: a sink and whether its header can be patched at the end.
struct OutputSink {
  std::unique_ptr<WavSinkBox> sink;
  bool seekable;
};

// Opens the command line's output. "-" is standard output: seekable when it is a regular file
// (or anything else that can report its position) not opened for appending, in which case the
// header is patched where it began; otherwise unseekable. Any other path is created or truncated
// (mode 0666 before the umask) and is seekable. Failures: "cannot create {path}" over the OS
// error; a failure to duplicate standard output is returned as the OS error alone.
errors::Result<OutputSink> open_output(std::string_view path);

// The seconds of audio held back before the first write, from FIRST_CHUNK_LENGTH_SECONDS (a
// decimal number; unset, not valid text or not a number gives 0). Read on every call.
double first_chunk_length_seconds();

// The 44-byte header for mono 16-bit PCM at `sample_rate` announcing `data_size` bytes (capped
// at MAX_DATA_SIZE).
std::array<std::uint8_t, WAV_HEADER_SIZE> wav_header(std::uint32_t sample_rate,
                                                     std::uint64_t data_size);

// Appends the samples as signed 16-bit little-endian PCM: clamped to [-1, 1], times 32767,
// truncated toward zero; NaN becomes 0.
void append_pcm16(std::span<const float> samples, std::vector<std::uint8_t>& out);

// Bytes to hold back before the first write: twice the integer part of seconds × rate, with a
// negative or NaN product counting as 0 (saturating).
std::uint64_t first_chunk_threshold_bytes(double seconds, std::uint32_t sample_rate);

namespace detail {
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T, typename D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename S>
concept OwnedWavSink = WavSink<S> ||(IsUniquePtr<S>::value&& WavSink<typename S::element_type>);

template <typename S>
auto& deref_sink(S& s) {
  if constexpr (IsUniquePtr<S>::value) {
    return *s;
  } else {
    return s;
  }
}

errors::Error out_of_memory();
}  // namespace detail

// The incremental WAV writer over a sink `S`: a WavSink held by value (the HTTP response's
// Unseekable<ChannelWriter>, bound without virtual calls) or a unique_ptr to one (the command
// line's unique_ptr<WavSinkBox>). Build it with `create`, or as an aggregate with `pending`
// present and empty and `data_bytes` 0 and then call `write_header`.
template <detail::OwnedWavSink S>
struct StreamingWavWriter {
  // The first chunk's bytes while they are held back; absent once the first write went out.
  std::optional<std::vector<std::uint8_t>> pending;
  S sink;
  // PCM bytes handed to the sink so far (header excluded, trailing silence included); counted
  // before each write, so after a failed write it includes bytes that may not have arrived.
  std::uint64_t data_bytes = 0;
  std::uint32_t sample_rate = 0;
  // Whether the header may be rewritten at the end.
  bool seekable = false;

  // A writer whose header is already out: announcing 0 bytes when the sink is seekable (it is
  // patched at the end), UNSEEKABLE_DATA_SIZE otherwise.
  static errors::Result<StreamingWavWriter> create(S sink, std::uint32_t sample_rate,
                                                   bool seekable) {
    StreamingWavWriter w{std::vector<std::uint8_t>{}, std::move(sink), 0, sample_rate, seekable};
    TRYV(w.write_header(seekable ? 0 : UNSEEKABLE_DATA_SIZE));
    return w;
  }

  // Writes the header for `data_size` bytes straight to the sink (past the pending buffer,
  // without flushing); `data_bytes` is unchanged.
  errors::Status write_header(std::uint64_t data_size) {
    const auto header = wav_header(sample_rate, data_size);
    return out().write_all(header);
  }

  // Converts one chunk and writes it, or holds it back while the head start is not reached.
  errors::Status write_pcm(std::span<const float> samples) {
    try {
      if (!pending) {
        std::vector<std::uint8_t> bytes;
        append_pcm16(samples, bytes);
        return send(bytes);
      }
      append_pcm16(samples, *pending);
      if (pending->size() < first_chunk_threshold_bytes(first_chunk_length_seconds(), sample_rate))
        return {};
      std::vector<std::uint8_t> bytes = std::move(*pending);
      pending.reset();
      return send(bytes);
    } catch (const std::bad_alloc&) {
      return std::unexpected(detail::out_of_memory());
    }
  }

  // Finishes the stream: held-back audio, 200 ms of silence, the patched header where the sink
  // rewinds. Hands the sink back; on failure the sink is dropped.
  errors::Result<S> finalize() && {
    // The sink moves into a writer of this call's own, so that on failure it goes with it.
    StreamingWavWriter self{std::nullopt, std::move(sink), data_bytes, sample_rate, seekable};
    try {
      if (pending) {
        TRYV(self.send(*pending));
        pending.reset();
      }
      const auto silence_samples =
          static_cast<std::uint64_t>(static_cast<double>(self.sample_rate) * 0.2);
      std::vector<std::uint8_t> silence(static_cast<std::size_t>(2 * silence_samples), 0);
      TRYV(self.send(silence));
      if (self.seekable && self.out().rewind()) TRYV(self.write_header(self.data_bytes));
      TRYV(self.out().flush());
      return std::move(self.sink);
    } catch (const std::bad_alloc&) {
      return std::unexpected(detail::out_of_memory());
    }
  }

 private:
  auto& out() { return detail::deref_sink(sink); }

  errors::Status send(Bytes bytes) {
    data_bytes += bytes.size();
    TRYV(out().write_all(bytes));
    return out().flush();
  }
};

}  // namespace fenwyn_tts
