/*
 * Turns an audio file into mono float samples through FFmpeg, and trims such samples so that they
 * end quietly. A decode runs through one Reader: it opens the file itself, lets FFmpeg read it
 * through callbacks, checks container and codec against fixed lists, then pushes packets through
 * the decoder and mixes each frame down into one growing buffer. The sample rate may come from the
 * container or from a decoded frame, and the length limit is worked out when it becomes known.
 * Allocation failures travel as std::bad_alloc up to audio_read, which turns them into an ordinary
 * error. The trim at the end is independent of all this and works on plain samples.
 */
#include "audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace fenwyn_tts {

using errors::Error;
using errors::Result;

namespace {

constexpr int IO_BUFFER_SIZE = 64 * 1024;

// Demuxer names as FFmpeg lists them; a demuxer whose name list shares an entry is allowed
// ("mov,mp4,m4a,3gp,3g2,mj2" through "mov", "matroska,webm" through "matroska").
constexpr const char* CONTAINERS = "wav,aiff,caf,matroska,webm,ogg,mov,mp4,m4a,mp3,flac";

// The id is matched against the stream's codec; the name picks the decoder and also goes into the
// whitelist handed to FFmpeg, so an entry has to be right in both.
struct AllowedDecoder {
  AVCodecID id;
  const char* name;
};

// The codecs voice recordings come in, each with the one decoder used for it.
constexpr AllowedDecoder DECODERS[] = {
    {AV_CODEC_ID_PCM_U8, "pcm_u8"},
    {AV_CODEC_ID_PCM_S8, "pcm_s8"},
    {AV_CODEC_ID_PCM_S16LE, "pcm_s16le"},
    {AV_CODEC_ID_PCM_S16BE, "pcm_s16be"},
    {AV_CODEC_ID_PCM_U16LE, "pcm_u16le"},
    {AV_CODEC_ID_PCM_U16BE, "pcm_u16be"},
    {AV_CODEC_ID_PCM_S24LE, "pcm_s24le"},
    {AV_CODEC_ID_PCM_S24BE, "pcm_s24be"},
    {AV_CODEC_ID_PCM_U24LE, "pcm_u24le"},
    {AV_CODEC_ID_PCM_U24BE, "pcm_u24be"},
    {AV_CODEC_ID_PCM_S32LE, "pcm_s32le"},
    {AV_CODEC_ID_PCM_S32BE, "pcm_s32be"},
    {AV_CODEC_ID_PCM_U32LE, "pcm_u32le"},
    {AV_CODEC_ID_PCM_U32BE, "pcm_u32be"},
    {AV_CODEC_ID_PCM_S64LE, "pcm_s64le"},
    {AV_CODEC_ID_PCM_S64BE, "pcm_s64be"},
    {AV_CODEC_ID_PCM_F32LE, "pcm_f32le"},
    {AV_CODEC_ID_PCM_F32BE, "pcm_f32be"},
    {AV_CODEC_ID_PCM_F64LE, "pcm_f64le"},
    {AV_CODEC_ID_PCM_F64BE, "pcm_f64be"},
    {AV_CODEC_ID_PCM_ALAW, "pcm_alaw"},
    {AV_CODEC_ID_PCM_MULAW, "pcm_mulaw"},
    {AV_CODEC_ID_ADPCM_MS, "adpcm_ms"},
    {AV_CODEC_ID_ADPCM_IMA_WAV, "adpcm_ima_wav"},
    {AV_CODEC_ID_ADPCM_IMA_QT, "adpcm_ima_qt"},
    {AV_CODEC_ID_MP3, "mp3float"},
    {AV_CODEC_ID_FLAC, "flac"},
    {AV_CODEC_ID_AAC, "aac"},
    {AV_CODEC_ID_ALAC, "alac"},
    {AV_CODEC_ID_VORBIS, "vorbis"},
};

// Joins the table into the comma-separated form FFmpeg's whitelists take, such as
// "pcm_u8,pcm_s8,...". It is built on first use, and C++ makes that initialisation safe when
// several threads arrive together.
const std::string& decoder_names() {
  static const std::string names = [] {
    std::string s;
    for (const AllowedDecoder& d : DECODERS) {
      if (!s.empty()) s += ',';
      s += d.name;
    }
    return s;
  }();
  return names;
}

// FFmpeg logs to standard error by default; the engine reports through its own errors.
void silence_ffmpeg() {
  // The log level is one setting for the whole process, so it is set once, however many decodes
  // run at the same time.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// An FFmpeg error code as an error: operating-system codes keep their kind.
Error av_error(int code) {
  // AVERROR(e) is the negated errno, a small number, while FFmpeg's own codes are built from
  // four-character tags and lie far below -4096. The range test tells the two apart.
  if (code < 0 && code > -4096) return Error::from_errno(-code);
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return Error::format("error {}", code);
  return Error(text);
}

// Strict check: the lead byte gives the length and its first bits, and each continuation byte adds
// six more. For example E2 82 AC gives 0x02, then 0x82, then 0x20AC, which is accepted. An empty
// string is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused here, before the loop below would
    // read past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. It refuses
    // overlong forms, so C0 AF, which decodes to 0x2F, fails because two bytes must give at least
    // 0x80. Surrogates and values above 0x10FFFF fail on the same line.
    static constexpr std::uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The probe's extension hint: the text after the last "." of the last path component, unless
// that "." starts the component or the text is not UTF-8.
std::optional<std::string_view> extension_hint(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Looking for the dot in the last component alone keeps a directory's dot out of it: "a.b/voice"
  // has no hint, "a.b/voice.wav" gives "wav" and ".wav" gives none. A name ending in a dot gives
  // an empty hint, which is not the same as none.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// The file under our own I/O context.
struct FileSource {
  // Owned by this struct; -1 means there is nothing to close.
  int fd = -1;
  // Stays -1 for a pipe or device, and that is what turns seeking off in probe().
  std::int64_t size = -1;  // for a regular file
  // Kept on the side because the code that comes back out of FFmpeg may no longer name the cause.
  // Reader::read_error looks here first.
  int os_error = 0;        // errno of the last failed read
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
};

// FFmpeg's read callback. An interrupted read is retried, and the end of the file must be reported
// as AVERROR_EOF, since FFmpeg does not take a return of 0 for the end.
int read_source(void* opaque, std::uint8_t* buf, int size) {
  auto* src = static_cast<FileSource*>(opaque);
  for (;;) {
    const ssize_t n = ::read(src->fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    src->os_error = errno;
    return AVERROR(errno);
  }
}

std::int64_t seek_source(void* opaque, std::int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(opaque);
  // AVSEEK_SIZE is a question about the total size and must not move the file position.
  // AVSEEK_FORCE is a hint bit that lseek does not know, so it is masked off before the call
  // below.
  if (whence & AVSEEK_SIZE) return src->size >= 0 ? src->size : AVERROR(ENOSYS);
  whence &= ~AVSEEK_FORCE;
  const off_t at = ::lseek(src->fd, static_cast<off_t>(offset), whence);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// A demuxer asking to open another file or URL (a reference movie, a playlist entry) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoContextFree {
  void operator()(AVIOContext* pb) const {
    // The buffer is freed through the context, not through the pointer first allocated, because
    // FFmpeg may have replaced it while probing. avio_context_free leaves the buffer alone, so
    // this must come first.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
};
struct FormatClose {
  // Closing does not touch the I/O context, because AVFMT_FLAG_CUSTOM_IO is set on it; io_ frees
  // that separately.
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Integer samples are scaled by half their range, so the lowest value maps to -1 and the highest
// falls just short of 1. Unsigned bytes are centred on 128: 0 gives -1, 128 gives 0 and 255 gives
// about 0.992. Float input passes unscaled and may lie outside that range.
float to_float(std::uint8_t u) { return static_cast<float>(u) / 128.0f - 1.0f; }
float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
float to_float(std::int32_t s) { return static_cast<float>(s) / 2147483648.0f; }
float to_float(std::int64_t s) { return static_cast<float>(s) / 9223372036854775808.0f; }
float to_float(float f) { return f; }
float to_float(double d) { return static_cast<float>(d); }

// Appends one mono sample per frame: the channels' samples added in channel order, divided by
// the channel count. False when the buffer is too small for what the frame claims.
template <typename T>
bool mix_down(const AVFrame* frame, int channels, bool planar, std::vector<float>& out) {
  const auto n = static_cast<std::size_t>(frame->nb_samples);
  const auto c = static_cast<std::size_t>(channels);
  // A planar frame has one plane per channel with n samples each; a packed one has a single plane
  // with the channels interleaved. For 1024 stereo 16-bit samples that is 2048 bytes per plane, or
  // 4096 bytes in one.
  const std::size_t plane_samples = planar ? n : n * c;
  // For audio, linesize[0] is the byte size that holds for each plane. The test comes before the
  // output grows, so a refused frame leaves out unchanged.
  if (frame->linesize[0] < 0 ||
      static_cast<std::size_t>(frame->linesize[0]) / sizeof(T) < plane_samples)
    return false;
  const std::size_t base = out.size();
  out.resize(base + n);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) {
      // extended_data reaches all planes, whereas the frame's data array has room for eight only.
      const T* plane = reinterpret_cast<const T*>(frame->extended_data[planar ? ch : 0]);
      sum += to_float(planar ? plane[i] : plane[i * c + ch]);
    }
    // Stereo 16-bit samples 16384 and -8192 become 0.5 and -0.25, so the stored value is 0.25 / 2
    // = 0.125.
    out[base + i] = sum / divisor;
  }
  return true;
}

// What decoding a frame did.
enum class FrameUse { Used, Malformed, UnknownFormat };

FrameUse append_frame(const AVFrame* frame, std::vector<float>& out) {
  const int channels = frame->ch_layout.nb_channels;
  // A frame with no samples is fine and appends nothing, but without channels there would be
  // nothing to divide by.
  if (channels <= 0 || frame->nb_samples < 0) return FrameUse::Malformed;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  bool ok;
  // Switching on the packed equivalent lets one case serve both layouts; the planar flag carries
  // the difference into mix_down.
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: ok = mix_down<std::uint8_t>(frame, channels, planar, out); break;
    case AV_SAMPLE_FMT_S16: ok = mix_down<std::int16_t>(frame, channels, planar, out); break;
    case AV_SAMPLE_FMT_S32: ok = mix_down<std::int32_t>(frame, channels, planar, out); break;
    case AV_SAMPLE_FMT_S64: ok = mix_down<std::int64_t>(frame, channels, planar, out); break;
    case AV_SAMPLE_FMT_FLT: ok = mix_down<float>(frame, channels, planar, out); break;
    case AV_SAMPLE_FMT_DBL: ok = mix_down<double>(frame, channels, planar, out); break;
    default: return FrameUse::UnknownFormat;
  }
  return ok ? FrameUse::Used : FrameUse::Malformed;
}

// Sticks at the maximum instead of wrapping, so a huge max_seconds becomes a limit out of reach
// rather than a small one that cuts the recording early.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Decodes one file, once. The steps in run() depend on each other's fields and must keep their
// order. The path is a view, so the caller's string has to outlive the object.
class Reader {
 public:
  Reader(std::string_view path, std::optional<std::uint64_t> max_seconds)
      : path_(path), max_seconds_(max_seconds) {}

  Result<DecodedAudio> run() {
    TRYV(open());
    TRYV(probe());
    TRYV(open_decoder());
    TRYV(decode_all());
    // Checked after decoding, because for some streams the rate is first learnt from a decoded
    // frame.
    if (rate_ == 0) return errors::fail("no sample rate in {}", path_);
    return DecodedAudio{std::move(samples_), rate_, truncated_};
  }

 private:
  errors::Status open() {
    const std::string context = fmt::format("cannot open {}", path_);
    // c_str() would end at the first NUL, and a different file from the one named would be opened.
    if (path_.find('\0') != std::string_view::npos) {
      return std::unexpected(
          Error::io(errors::IoKind::InvalidInput, "file name contained an unexpected NUL byte")
              .context(context));
    }
    const std::string owned(path_);
    do {
      source_.fd = ::open(owned.c_str(), O_RDONLY | O_CLOEXEC);
    } while (source_.fd < 0 && errno == EINTR);
    if (source_.fd < 0) return std::unexpected(Error::from_errno(errno).context(context));
    struct stat st {};
    if (::fstat(source_.fd, &st) != 0) {
      return std::unexpected(Error::from_errno(errno).context(context));
    }
    // Opening a directory for reading succeeds on Linux and only the reads fail, so it is caught
    // here and reported as a failure to open.
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error::from_errno(EISDIR).context(context));
    if (S_ISREG(st.st_mode)) source_.size = static_cast<std::int64_t>(st.st_size);
    return {};
  }

  errors::Status probe() {
    const std::string unsupported = fmt::format("unsupported audio format: {}", path_);
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_SIZE));
    if (buffer == nullptr) throw std::bad_alloc();
    // Only a regular file is seekable; a pipe or device is read straight through.
    AVIOContext* pb = avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, &source_, read_source, nullptr,
                                         source_.size >= 0 ? seek_source : nullptr);
    if (pb == nullptr) {
      // io_ does not own anything yet, so the buffer has to be freed by hand.
      av_free(buffer);
      throw std::bad_alloc();
    }
    io_.reset(pb);

    // The name given to the probe carries only the extension hint.
    const auto hint = extension_hint(path_);
    // FFmpeg never sees the real path: "/tmp/voice.mp3" is passed on as "audio.mp3", and without a
    // hint the name is empty.
    const std::string probe_name = hint ? fmt::format("audio.{}", *hint) : std::string();
    const AVInputFormat* format = nullptr;
    // Probing reads the start of the data and then rewinds the buffer, so the demuxer can parse
    // from the first byte even when the source is a pipe.
    const int score = av_probe_input_buffer2(pb, &format, probe_name.c_str(), nullptr, 0, 0);
    if (score < 0) return std::unexpected(read_error(score).context(unsupported));
    if (format == nullptr || av_match_list(format->name, CONTAINERS, ',') <= 0) {
      return std::unexpected(
          Error::format("{} is not a supported container", format ? format->name : "the input")
              .context(unsupported));
    }

    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx == nullptr) throw std::bad_alloc();
    ctx->pb = pb;
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Nothing but this file: no other demuxer, no protocol, no nested open.
    ctx->format_whitelist = av_strdup(CONTAINERS);
    ctx->codec_whitelist = av_strdup(decoder_names().c_str());
    ctx->protocol_whitelist = av_strdup("none");
    ctx->io_open = refuse_nested_open;
    if (!ctx->format_whitelist || !ctx->codec_whitelist || !ctx->protocol_whitelist) {
      avformat_free_context(ctx);
      throw std::bad_alloc();
    }
    // On failure avformat_open_input frees the context (but not our I/O context).
    const int rc = avformat_open_input(&ctx, probe_name.c_str(), format, nullptr);
    if (rc < 0) return std::unexpected(read_error(rc).context(unsupported));
    // Ownership is taken only after success; taking it earlier would free the context twice when
    // the open fails.
    format_.reset(ctx);
    return {};
  }

  errors::Status open_decoder() {
    const int index = default_audio_stream();
    if (index < 0) return errors::fail("no audio track in {}", path_);
    stream_index_ = index;
    const AVStream* stream = format_->streams[index];
    const AVCodecParameters* par = stream->codecpar;
    const std::string unsupported = fmt::format("unsupported audio codec in {}", path_);

    const char* decoder_name = nullptr;
    // Ids occur once in the table, so the loop needs no break. Looking the decoder up by name
    // afterwards avoids FFmpeg's default choice where a codec has several decoders.
    for (const AllowedDecoder& d : DECODERS) {
      if (d.id == par->codec_id) decoder_name = d.name;
    }
    if (decoder_name == nullptr) {
      return std::unexpected(
          Error::format("{} is not a supported codec", avcodec_get_name(par->codec_id))
              .context(unsupported));
    }
    const AVCodec* codec = avcodec_find_decoder_by_name(decoder_name);
    if (codec == nullptr) {
      return std::unexpected(
          Error::format("no {} decoder in this build", decoder_name).context(unsupported));
    }
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    if (dec == nullptr) throw std::bad_alloc();
    // Handed over before the steps that can fail, so that the early returns below free it.
    codec_.reset(dec);
    if (const int rc = avcodec_parameters_to_context(dec, par); rc < 0) {
      return std::unexpected(av_error(rc).context(unsupported));
    }
    dec->codec_whitelist = av_strdup(decoder_names().c_str());
    if (dec->codec_whitelist == nullptr) throw std::bad_alloc();
    dec->thread_count = 1;
    dec->pkt_timebase = stream->time_base;
    if (const int rc = avcodec_open2(dec, codec, nullptr); rc < 0) {
      return std::unexpected(av_error(rc).context(unsupported));
    }
    // With the rate known here the limit already holds for the first frame; otherwise take() sets
    // both.
    if (par->sample_rate > 0) set_rate(static_cast<std::uint32_t>(par->sample_rate));
    return {};
  }

  // The audio track marked as default, else the first audio track. (FFmpeg's own choice skips
  // tracks whose rate and layout only the decoder will tell, as in raw FLAC and MP3 streams.)
  int default_audio_stream() const {
    int first = -1;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* st = format_->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      if (st->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
      if (first < 0) first = static_cast<int>(i);
    }
    // Still -1 when no stream is audio, which open_decoder() reports.
    return first;
  }

  // Fixes the limit in samples: 10 seconds at 24000 Hz gives 240000. Without max_seconds there is
  // no limit.
  void set_rate(std::uint32_t rate) {
    rate_ = rate;
    if (max_seconds_) limit_ = saturating_mul(*max_seconds_, rate);
  }

  // A read failure: the OS error behind it when there is one.
  Error read_error(int code) {
    if (source_.os_error != 0) return Error::from_errno(source_.os_error);
    return av_error(code);
  }

  errors::Status decode_all() {
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) throw std::bad_alloc();
    while (!done_) {
      const int rc = av_read_frame(format_.get(), packet_.get());
      if (rc < 0) {
        // The end of the data, also in the middle of a packet, ends the stream normally.
        const bool at_end =
            rc == AVERROR_EOF || (format_->pb && avio_feof(format_->pb) && source_.os_error == 0);
        // FFmpeg raises its end-of-file flag after a failed read as well, hence the test that no
        // OS error was recorded; otherwise a disk error would pass for a short recording.
        if (at_end) break;
        return std::unexpected(read_error(rc).context(fmt::format("cannot read {}", path_)));
      }
      if (packet_->stream_index != stream_index_) {
        av_packet_unref(packet_.get());
        continue;
      }
      // The status is kept until the packet is unreferenced, so its data is released on the error
      // path too.
      const errors::Status sent = send(packet_.get());
      av_packet_unref(packet_.get());
      TRYV(sent);
    }
    if (!done_) TRYV(send(nullptr));  // drain what the decoder still holds
    return {};
  }

  // Feeds one packet (or the end of the stream) and takes every frame that comes out.
  errors::Status send(const AVPacket* packet) {
    int rc = avcodec_send_packet(codec_.get(), packet);
    // The decoder takes no more input until its finished frames are collected. The packet was not
    // consumed, so it is sent again after receive(), unless the limit was reached meanwhile.
    if (rc == AVERROR(EAGAIN)) {
      TRYV(receive());
      if (done_) return {};
      rc = avcodec_send_packet(codec_.get(), packet);
    }
    if (rc == AVERROR_EOF) return {};
    if (rc < 0) return malformed(rc) ? errors::Status{} : decode_error(rc);
    return receive();
  }

  // Empties the decoder: EAGAIN means it wants another packet, AVERROR_EOF that it is fully
  // drained.
  errors::Status receive() {
    for (;;) {
      const int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      // The rest of a malformed packet is dropped.
      if (rc < 0) return malformed(rc) ? errors::Status{} : decode_error(rc);
      const FrameUse use = take(frame_.get());
      av_frame_unref(frame_.get());
      // A sample format without a conversion ends the decode with an error, while a malformed
      // frame is passed over and the loop goes on.
      if (use == FrameUse::UnknownFormat) {
        return decode_error(AVERROR(ENOSYS));
      }
      if (done_) return {};
    }
  }

  FrameUse take(const AVFrame* frame) {
    if (rate_ == 0 && frame->sample_rate > 0)
      set_rate(static_cast<std::uint32_t>(frame->sample_rate));
    const FrameUse use = append_frame(frame, samples_);
    // Strictly greater: with a limit of 240000, exactly 240000 samples do not count as truncated,
    // and 240001 are cut back and end the decode. A limit of 0 gives an empty, truncated result
    // once a sample arrives.
    if (limit_ && samples_.size() > *limit_) {
      samples_.resize(static_cast<std::size_t>(*limit_));
      truncated_ = true;
      done_ = true;
    }
    return use;
  }

  // Decoders report bad input as invalid data, but older ones also as -1 or an invalid
  // argument; what is not a shortage of memory, a missing feature or an internal fault is
  // taken for malformed data, and the packet is skipped.
  static bool malformed(int code) {
    return code != AVERROR(ENOMEM) && code != AVERROR_PATCHWELCOME && code != AVERROR(ENOSYS) &&
           code != AVERROR_BUG && code != AVERROR_BUG2 && code != AVERROR_BUFFER_TOO_SMALL &&
           code != AVERROR_EXTERNAL && code != AVERROR_UNKNOWN;
  }

  errors::Status decode_error(int code) {
    return std::unexpected(av_error(code).context(fmt::format("cannot decode {}", path_)));
  }

  std::string_view path_;
  std::optional<std::uint64_t> max_seconds_;
  // Declared so that the demuxer closes before the I/O context and the file go.
  FileSource source_;
  // Holds the address of source_ as its callback argument, so the Reader must not be moved while
  // this exists.
  std::unique_ptr<AVIOContext, IoContextFree> io_;
  std::unique_ptr<AVFormatContext, FormatClose> format_;
  std::unique_ptr<AVCodecContext, CodecFree> codec_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  int stream_index_ = -1;
  std::uint32_t rate_ = 0;
  // Counted in mono samples; empty when no max_seconds was given or the rate is not known yet.
  std::optional<std::uint64_t> limit_;
  std::vector<float> samples_;
  bool truncated_ = false;
  // Set by take() when the limit is passed; it stops the receive and packet loops and skips the
  // final drain.
  bool done_ = false;
};

}  // namespace

Result<DecodedAudio> audio_read(std::string_view path, std::optional<std::uint64_t> max_seconds) {
  silence_ffmpeg();
  try {
    Reader reader(path, max_seconds);
    return reader.run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::io(errors::IoKind::OutOfMemory, "out of memory")
                               .context(fmt::format("cannot decode {}", path)));
  }
}

// Measures the level of each whole 20 ms window, then searches backwards for the last one within
// 35 dB of the loudest. At 24000 Hz a window is 480 samples, so 1000 samples give two windows and
// the 40 left over are never kept.
std::vector<float> end_on_pause(std::vector<float> samples, std::size_t sample_rate) {
  const std::size_t n = samples.size();
  const auto twenty_ms = static_cast<std::size_t>(static_cast<double>(sample_rate) * 0.02);
  // Below 50 Hz, 20 ms rounds down to no samples; at least one keeps the division by w valid.
  const std::size_t w = std::max<std::size_t>(twenty_ms, 1);
  if (n < w) return samples;

  const std::size_t windows = n / w;
  std::vector<float> levels(windows);
  float peak = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < windows; ++k) {
    float sum = 0.0f;
    for (std::size_t i = k * w; i < (k + 1) * w; ++i) sum += samples[i] * samples[i];
    const float mean = sum / static_cast<float>(w);
    // RMS level in decibels. The small offset keeps the logarithm finite, so pure silence measures
    // about -240 dB. In an all-silent recording each window therefore equals the peak, counts as
    // loud, and nothing but the leftover is cut.
    levels[k] = 20.0f * std::log10(std::sqrt(mean) + 1e-12f);
    if (levels[k] > peak) peak = levels[k];  // NaN levels never win
  }
  const float threshold = peak - 35.0f;
  std::size_t cut = w;  // no loud window: keep the first
  // Testing before decrementing lets the unsigned index run from windows - 1 down to 0 without
  // wrapping.
  for (std::size_t k = windows; k-- > 0;) {
    if (levels[k] > threshold) {
      cut = (k + 1) * w;
      break;
    }
  }
  samples.resize(cut);

  const std::size_t f = std::min(cut, twenty_ms);
  // With a single sample the divisor f - 1 would be zero. For f = 480 the factor runs from 1 at
  // the first sample to exactly 0 at the last, so the silence joins without a click.
  if (f >= 2) {
    float* tail = samples.data() + (cut - f);
    for (std::size_t i = 0; i < f; ++i) {
      tail[i] *= 1.0f - static_cast<float>(i) / static_cast<float>(f - 1);
    }
  }
  const auto eighty_ms = static_cast<std::size_t>(static_cast<double>(sample_rate) * 0.08);
  // At 24000 Hz this adds 1920 zeros, so a cut at 960 returns 2880 samples.
  samples.resize(cut + eighty_ms, 0.0f);
  return samples;
}

}  // namespace fenwyn_tts
