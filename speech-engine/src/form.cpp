#include "form.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "utf8_lossy.h"

namespace fenwyn_tts::server {

namespace {

constexpr std::string_view kInvalidBoundary =
    "Invalid `boundary` for `multipart/form-data` request";
constexpr std::string_view kPayloadTooLarge = "Request payload is too large";
constexpr std::string_view kIncompleteStream = "incomplete multipart stream";
constexpr std::string_view kIncompleteHeaders = "failed to read field complete headers";
constexpr std::string_view kBadHeaders = "failed to read headers";
constexpr std::string_view kBadHeaderValue = "failed to decode field's raw header value";
constexpr std::string_view kStreamReadFailed = "failed to read stream";
constexpr std::string_view kNotUrlEncoded =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
constexpr std::string_view kBufferFailed = "Failed to buffer the request body";

constexpr unsigned kMultipartStatus = 400;
constexpr unsigned kUrlEncodedStatus = 422;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// A text in double quotes with quotes, backslashes and control characters escaped, the way the
// error details show field and header names.
std::string quoted(std::string_view utf8) {
  std::string out = "\"";
  for (char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Parameters of a header value such as `form-data; name="text"; filename="a.wav"` or
// `multipart/form-data; boundary=x`: `;`-separated `name=value` pairs, the value a token or a
// quoted string. Names are compared without regard to case; the first occurrence counts.
class Parameters {
 public:
  // Parses the parameters that follow `head` (the media or disposition type). Returns nothing
  // when the syntax is broken.
  static std::optional<Parameters> parse(std::string_view params, bool backslash_escapes) {
    Parameters result;
    std::string_view rest = params;
    while (true) {
      rest = trim_ows(rest);
      if (rest.empty()) return result;
      if (rest.front() != ';') return std::nullopt;
      rest.remove_prefix(1);
      rest = trim_ows(rest);
      if (rest.empty()) return result;  // a trailing ';'
      const std::size_t eq = rest.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      const std::string_view name = rest.substr(0, eq);
      if (!is_token(name)) return std::nullopt;
      rest.remove_prefix(eq + 1);
      std::string value;
      if (!rest.empty() && rest.front() == '"') {
        std::size_t i = 1;
        bool closed = false;
        for (; i < rest.size(); ++i) {
          if (rest[i] == '"') {
            closed = true;
            break;
          }
          if (backslash_escapes && rest[i] == '\\' && i + 1 < rest.size()) ++i;
          value.push_back(rest[i]);
        }
        if (!closed) return std::nullopt;
        rest.remove_prefix(i + 1);
      } else {
        std::size_t end = 0;
        while (end < rest.size() && is_tchar(static_cast<unsigned char>(rest[end]))) ++end;
        value = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      result.items_.emplace_back(std::string(name), std::move(value));
    }
  }

  std::optional<std::string_view> get(std::string_view name) const {
    for (const auto& [n, v] : items_) {
      if (iequals(n, name)) return v;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The boundary of a `multipart/form-data` media type, or nothing when the type is not exactly
// that or carries no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::size_t slash = content_type.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t end = slash + 1;
  while (end < content_type.size() && is_tchar(static_cast<unsigned char>(content_type[end]))) {
    ++end;
  }
  if (!iequals(content_type.substr(0, slash), "multipart") ||
      !iequals(content_type.substr(slash + 1, end - slash - 1), "form-data")) {
    return std::nullopt;
  }
  const auto params = Parameters::parse(content_type.substr(end), /*backslash_escapes=*/true);
  if (!params) return std::nullopt;
  const auto boundary = params->get("boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return std::string(*boundary);
}

}  // namespace

class FormReader::Impl {
 public:
  virtual ~Impl() = default;
  virtual std::expected<void, FormError> feed(std::string_view chunk) = 0;
  virtual bool complete() const { return false; }
  virtual std::expected<TtsForm, FormError> finish() = 0;
  virtual FormError transport_failed(std::string_view cause) const = 0;
};

namespace {

// ---- Multipart ---------------------------------------------------------------------------------

// A streaming multipart/form-data parser. Every part's delimiter is CRLF "--" boundary; the body
// is read as if a CRLF preceded it, so that a first boundary at the very start and one after a
// preamble are found alike.
class MultipartReader final : public FormReader::Impl {
 public:
  explicit MultipartReader(std::string boundary)
      : delimiter_("\r\n--" + boundary),
        searcher_(delimiter_.data(), delimiter_.data() + delimiter_.size()) {
    buffer_ = "\r\n";
  }

  std::expected<void, FormError> feed(std::string_view chunk) override {
    if (error_) return std::unexpected(*error_);
    if (state_ == State::Done) return {};
    // Only the bytes within the limit are parsed, so that a form completed within it is read
    // however the body is cut into pieces.
    const std::size_t room = kFormBodyLimit - received_;
    const std::string_view taken = chunk.substr(0, room);
    received_ += taken.size();
    buffer_.append(taken);
    advance();
    if (error_) return std::unexpected(*error_);
    if (taken.size() < chunk.size() && state_ != State::Done) return fail(kPayloadTooLarge);
    return {};
  }

  bool complete() const override { return state_ == State::Done && !error_; }

  std::expected<TtsForm, FormError> finish() override {
    if (error_) return std::unexpected(*error_);
    switch (state_) {
      case State::Done: return std::move(form_);
      case State::Headers: return fail(kIncompleteHeaders);
      case State::Content:
        return fail(fmt::format("field {} received with incomplete data",
                                quoted(part_name_ ? *part_name_ : "<unknown>")));
      case State::Preamble:
      case State::AfterBoundary:
      case State::Padding: return fail(kIncompleteStream);
    }
    return fail(kIncompleteStream);
  }

  FormError transport_failed(std::string_view) const override {
    return {kMultipartStatus, std::string(kStreamReadFailed)};
  }

 private:
  enum class State { Preamble, AfterBoundary, Padding, Headers, Content, Done };

  std::unexpected<FormError> fail(std::string_view detail) {
    error_ = FormError{kMultipartStatus, std::string(detail)};
    // Nothing of a refused form is kept.
    form_ = TtsForm{};
    content_ = {};
    buffer_ = {};
    pos_ = 0;
    header_scan_ = 0;
    return std::unexpected(*error_);
  }

  // Runs the state machine over the buffered bytes until it needs more.
  void advance() {
    bool progress = true;
    while (progress && !error_ && state_ != State::Done) {
      switch (state_) {
        case State::Preamble:
        case State::Content: progress = scan_for_delimiter(); break;
        case State::AfterBoundary: progress = after_boundary(); break;
        case State::Padding: progress = padding(); break;
        case State::Headers: progress = headers(); break;
        case State::Done: progress = false; break;
      }
    }
    // Drop consumed bytes once they are the larger half, so that compaction stays linear.
    if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
      buffer_.erase(0, pos_);
      header_scan_ -= std::min(header_scan_, pos_);
      pos_ = 0;
    }
  }

  std::string_view pending() const { return std::string_view(buffer_).substr(pos_); }

  bool scan_for_delimiter() {
    const std::string_view data = pending();
    const auto [match, match_end] = searcher_(data.begin(), data.end());
    if (match != data.end()) {
      const auto before = static_cast<std::size_t>(match - data.begin());
      if (state_ == State::Content) {
        content_.insert(content_.end(), data.begin(), data.begin() + before);
        store_part();
      }
      pos_ += before + delimiter_.size();
      state_ = State::AfterBoundary;
      return true;
    }
    // The last bytes may begin a delimiter that the next piece completes.
    const std::size_t keep = std::min(data.size(), delimiter_.size() - 1);
    const std::size_t safe = data.size() - keep;
    if (state_ == State::Content) {
      content_.insert(content_.end(), data.begin(), data.begin() + safe);
    }
    pos_ += safe;
    return false;
  }

  // After a delimiter: "--" closes the body; anything else must be padding and a CRLF.
  bool after_boundary() {
    const std::string_view data = pending();
    if (data.empty()) return false;
    if (data.front() == '-') {
      if (data.size() < 2) return false;
      if (data[1] != '-') {
        fail(kIncompleteStream);
        return false;
      }
      state_ = State::Done;
      buffer_ = {};
      pos_ = 0;
      return false;
    }
    state_ = State::Padding;
    return true;
  }

  bool padding() {
    while (pos_ < buffer_.size() && is_ows(buffer_[pos_])) ++pos_;
    const std::string_view data = pending();
    if (data.empty()) return false;
    if (data.front() != '\r') {
      fail(kIncompleteStream);
      return false;
    }
    if (data.size() < 2) return false;
    if (data[1] != '\n') {
      fail(kIncompleteStream);
      return false;
    }
    pos_ += 2;
    state_ = State::Headers;
    header_scan_ = pos_;
    return true;
  }

  // The part's header block ends with an empty line; a block that starts with one is empty.
  bool headers() {
    const std::string_view data = pending();
    if (data.size() < 2) return false;
    std::size_t block_end;
    std::size_t next;
    if (data.starts_with("\r\n")) {
      block_end = 0;
      next = 2;
    } else {
      // Resume the search a few bytes back, where a terminator may have begun.
      const std::size_t from = header_scan_ > pos_ + 3 ? header_scan_ - 3 - pos_ : 0;
      const std::size_t found = data.find("\r\n\r\n", from);
      if (found == std::string_view::npos) {
        header_scan_ = buffer_.size();
        return false;
      }
      block_end = found;
      next = found + 4;
    }
    if (!parse_headers(data.substr(0, block_end))) return false;
    pos_ += next;
    state_ = State::Content;
    return true;
  }

  // Reads the header lines of one part and notes its name and file name.
  bool parse_headers(std::string_view block) {
    part_name_.reset();
    part_file_name_.reset();
    bool disposition_seen = false;
    while (!block.empty()) {
      const std::size_t eol = block.find("\r\n");
      const std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);

      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 || is_ows(line.front())) {
        fail(kBadHeaders);
        return false;
      }
      const std::string_view name = line.substr(0, colon);
      if (!is_token(name)) {
        fail(fmt::format("failed to decode field's raw header name: {}",
                         quoted(to_utf8_lossy(name))));
        return false;
      }
      const std::string_view value = trim_ows(line.substr(colon + 1));
      for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
          fail(kBadHeaderValue);
          return false;
        }
      }
      if (!disposition_seen && iequals(name, "content-disposition")) {
        disposition_seen = true;
        read_disposition(value);
      }
    }
    return true;
  }

  // `form-data; name="..."; filename="..."`. Browsers percent-encode quotes in these values and
  // leave backslashes alone, so a quoted value runs to the next quote. A broken value leaves
  // the part without a name.
  void read_disposition(std::string_view value) {
    std::size_t end = 0;
    while (end < value.size() && is_tchar(static_cast<unsigned char>(value[end]))) ++end;
    const auto params = Parameters::parse(value.substr(end), /*backslash_escapes=*/false);
    if (!params) return;
    if (auto name = params->get("name")) part_name_ = to_utf8_lossy(*name);
    if (auto file_name = params->get("filename")) part_file_name_ = to_utf8_lossy(*file_name);
  }

  void store_part() {
    std::vector<std::uint8_t> content = std::exchange(content_, {});
    if (!part_name_) return;
    const std::string_view as_text(reinterpret_cast<const char*>(content.data()), content.size());
    if (*part_name_ == "text") {
      form_.text = to_utf8_lossy(as_text);
    } else if (*part_name_ == "voice_url") {
      form_.voice_url = to_utf8_lossy(as_text);
    } else if (*part_name_ == "voice_wav") {
      form_.voice_wav = VoiceWav{part_file_name_, std::move(content)};
    }
  }

  const std::string delimiter_;
  const std::boyer_moore_searcher<const char*> searcher_;
  State state_ = State::Preamble;
  std::string buffer_;
  std::size_t pos_ = 0;          // first unconsumed byte of buffer_
  std::size_t header_scan_ = 0;  // where the search for the header block's end stopped
  std::size_t received_ = 0;     // body bytes taken, at most the limit
  std::optional<std::string> part_name_;
  std::optional<std::string> part_file_name_;
  std::vector<std::uint8_t> content_;
  TtsForm form_;
  std::optional<FormError> error_;
};

// ---- URL-encoded -------------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of application/x-www-form-urlencoded: '+' is a space, valid percent escapes
// are decoded, anything else stays as it is; the bytes are then read as UTF-8 with replacement.
std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return to_utf8_lossy(bytes);
}

class UrlEncodedReader final : public FormReader::Impl {
 public:
  std::expected<void, FormError> feed(std::string_view chunk) override {
    if (error_) return std::unexpected(*error_);
    if (chunk.size() > kFormBodyLimit - body_.size()) {
      return fail(fmt::format("{}: length limit exceeded", kBufferFailed));
    }
    body_.append(chunk);
    return {};
  }

  std::expected<TtsForm, FormError> finish() override {
    if (error_) return std::unexpected(*error_);
    TtsForm form;
    std::string_view rest = body_;
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
      if (pair.empty()) continue;
      const std::size_t eq = pair.find('=');
      const std::string name = form_decode(pair.substr(0, eq));
      const std::string_view raw_value =
          eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      if (name == "text") {
        form.text = form_decode(raw_value);
      } else if (name == "voice_url") {
        form.voice_url = form_decode(raw_value);
      }
    }
    body_ = {};
    return form;
  }

  FormError transport_failed(std::string_view cause) const override {
    return {kUrlEncodedStatus, fmt::format("{}: {}", kBufferFailed, cause)};
  }

 private:
  std::unexpected<FormError> fail(std::string detail) {
    error_ = FormError{kUrlEncodedStatus, std::move(detail)};
    body_ = {};
    return std::unexpected(*error_);
  }

  std::string body_;
  std::optional<FormError> error_;
};

// A header value with bytes outside visible ASCII and tab is not text, and counts as absent.
std::string_view header_text(std::optional<std::string_view> value) {
  if (!value) return {};
  for (char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return *value;
}

}  // namespace

std::expected<FormReader, FormError> FormReader::begin(
    std::optional<std::string_view> content_type) {
  const std::string_view type = header_text(content_type);
  if (type.starts_with("multipart/form-data")) {
    auto boundary = multipart_boundary(type);
    if (!boundary)
      return std::unexpected(FormError{kMultipartStatus, std::string(kInvalidBoundary)});
    return FormReader(std::make_unique<MultipartReader>(std::move(*boundary)));
  }
  if (type.starts_with("application/x-www-form-urlencoded")) {
    return FormReader(std::make_unique<UrlEncodedReader>());
  }
  return std::unexpected(FormError{kUrlEncodedStatus, std::string(kNotUrlEncoded)});
}

FormReader::FormReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FormReader::FormReader(FormReader&&) noexcept = default;
FormReader& FormReader::operator=(FormReader&&) noexcept = default;
FormReader::~FormReader() = default;

std::expected<void, FormError> FormReader::feed(std::string_view chunk) {
  return impl_->feed(chunk);
}
bool FormReader::complete() const { return impl_->complete(); }
std::expected<TtsForm, FormError> FormReader::finish() { return impl_->finish(); }
FormError FormReader::transport_failed(std::string_view cause) const {
  return impl_->transport_failed(cause);
}

}  // namespace fenwyn_tts::server
