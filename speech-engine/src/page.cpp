/*
 * Serves a web page held in a string constant, with a greeting put in place of its placeholder,
 * and a constant health reply. The server side keeps no state between calls: root_response renders
 * the page anew and wraps it in a response. In the browser, generate() posts the form and clones
 * the reply. One copy feeds StreamingWavPlayer, which plays the audio while it arrives; the other
 * is collected whole, given its real sizes and offered in the audio element and as a download.
 */
#include "page.h"

#include "defaults.h"

namespace fenwyn_tts::server {

namespace {

// The CSS framework is pinned to one published file and checked by the browser against its
// sha384 before it runs. It loads asynchronously, and the inline style keeps the page usable
// (hidden parts hidden, button states visible) when the network cannot be reached.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Fenwyn TTS - Streaming</title>
<script async src="https://cdn.jsdelivr.net/npm/@tailwindcss/browser@4.3.5/dist/index.global.js" integrity="sha384-t+qLIxS5zM/KF99/doWY+dxTsavdvgayaZt8A9ntLsUjEkiXzYl5M3Ij8zVFPL9j" crossorigin="anonymous"></script>
<style>
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; margin: 0; background: #f3f4f6; color: #111827; }
main { max-width: 42rem; margin: 0 auto; padding: 2rem 1rem; }
.card { background: #fff; border-radius: 0.5rem; padding: 1.5rem; margin-bottom: 1.5rem; box-shadow: 0 1px 3px rgba(0, 0, 0, 0.1); }
textarea, input[type="text"] { box-sizing: border-box; width: 100%; font: inherit; padding: 0.5rem; border: 1px solid #d1d5db; border-radius: 0.375rem; }
label { display: block; margin: 1rem 0 0.25rem; font-weight: 600; }
.hint { font-size: 0.875rem; color: #4b5563; margin: 0.25rem 0; }
a { color: #2563eb; }
#generate-btn { margin-top: 1.25rem; width: 100%; padding: 0.75rem; font: inherit; font-weight: 600; color: #fff; background: #2563eb; border: 0; border-radius: 0.375rem; cursor: pointer; }
#generate-btn:disabled { background: #9ca3af; cursor: not-allowed; }
#status { margin-top: 1rem; display: flex; align-items: center; gap: 0.5rem; }
#audio { width: 100%; margin: 0.75rem 0; }
.spinner { width: 1rem; height: 1rem; border: 2px solid #d1d5db; border-top-color: #2563eb; border-radius: 50%; animation: spin 1s linear infinite; }
@keyframes spin { to { transform: rotate(360deg); } }
.hidden { display: none !important; }
</style>
</head>
<body class="bg-gray-100">
<main class="max-w-2xl mx-auto py-8 px-4">
<div class="card bg-white rounded-lg shadow p-6 mb-6">
<h1 class="text-3xl font-bold mb-4">Fenwyn TTS</h1>
<textarea id="text-input" rows="4" placeholder="Enter your text here..." class="w-full border rounded p-2">DEFAULT_TEXT_PROMPT</textarea>
<label for="voice-url-input">Optional voice URL (leave empty to use default voice):</label>
<input id="voice-url-input" type="text" placeholder="hf://tarnix/tts-voices/alba/casual.wav" class="w-full border rounded p-2">
<p class="hint">Supports: http://, https://, or hf:// URLs.</p>
<p class="hint">You can also use predefined voices (language code in parentheses): "alba" (en), "anna" (en), "azelma" (en), "brellin_tosk" (en), "carrow_dimsel" (en), "charles" (en), "cosette" (en), "eponine" (en), "eve" (en), "fantine" (en), "george" (en), "jane" (en), "javert" (en), "jean" (en), "marius" (en), "mary" (en), "michael" (en), "paul" (en), "pevar_ondley" (en), "stiro_vallet" (en), "vera" (en), "giovanni" (it), "lola" (es), "juergen" (de), "rafael" (pt), "estelle" (fr).</p>
<p class="hint">You can find more voices in our <a href="https://huggingface.co/tarnix/tts-voices" target="_blank" rel="noopener noreferrer">voice repository</a>.</p>
<label for="voice-wav-input">Or upload an audio file for voice cloning:</label>
<input id="voice-wav-input" type="file" accept=".wav,.mp3,.flac,.ogg,.m4a,audio/*">
<p class="hint">Upload an audio file (WAV, MP3, FLAC, etc.) to use as voice reference. Takes precedence over voice URL.</p>
<p class="hint">For best results, <a href="https://podcast.adobe.com/enhance" target="_blank" rel="noopener noreferrer">clean the sample</a> first.</p>
<button id="generate-btn" type="button" class="w-full bg-blue-600 text-white font-semibold rounded py-3 disabled:bg-gray-400 disabled:cursor-not-allowed"><span id="generate-text">Generate audio</span></button>
<div id="status" class="hidden"><span id="status-spinner" class="spinner"></span><span id="status-text"></span></div>
</div>
<section id="audio-section" class="card hidden bg-white rounded-lg shadow p-6">
<h2 class="text-xl font-semibold">Generated Audio</h2>
<audio id="audio" controls></audio>
<a id="download-link" href="#">Download</a>
</section>
</main>
<script>
"use strict";
const MIN_PLAY_BYTES = 16384;
const HEADER_BYTES = 44;

// Plays a WAV stream while it arrives: 16-bit PCM pieces scheduled back to back.
class StreamingWavPlayer {
  constructor(onFirstAudio) {
    this.context = new (window.AudioContext || window.webkitAudioContext)({ latencyHint: "playback" });
    this.onFirstAudio = onFirstAudio;
    this.header = new Uint8Array(HEADER_BYTES);
    this.headerLength = 0;
    this.format = null;
    this.pcm = new Uint8Array(65536);
    this.pcmLength = 0;
    this.nextStart = 0;
    this.reportedFirstAudio = false;
    this.retryTimer = null;
    this.stopped = false;
  }

  push(chunk) {
    let offset = 0;
    if (this.headerLength < HEADER_BYTES) {
      const take = Math.min(HEADER_BYTES - this.headerLength, chunk.length);
      this.header.set(chunk.subarray(0, take), this.headerLength);
      this.headerLength += take;
      offset = take;
      if (this.headerLength === HEADER_BYTES) this.readHeader();
    }
    if (offset < chunk.length) this.append(chunk.subarray(offset));
    this.play(false);
  }

  readHeader() {
    const text = (from, to) => String.fromCharCode(...this.header.subarray(from, to));
    if (text(0, 4) !== "RIFF" || text(8, 12) !== "WAVE") throw new Error("Invalid WAV file");
    const view = new DataView(this.header.buffer);
    this.format = {
      channels: view.getUint16(22, true),
      sampleRate: view.getUint32(24, true),
      bitsPerSample: view.getUint16(34, true),
    };
    console.log("WAV format", this.format);
  }

  append(bytes) {
    if (this.pcmLength + bytes.length > this.pcm.length) {
      const grown = new Uint8Array(Math.max(this.pcm.length * 2, this.pcmLength + bytes.length));
      grown.set(this.pcm.subarray(0, this.pcmLength));
      this.pcm = grown;
    }
    this.pcm.set(bytes, this.pcmLength);
    this.pcmLength += bytes.length;
  }

  // Schedules every whole frame buffered: once 16 KiB are there while streaming, whatever is
  // left when the stream has ended.
  play(atEnd) {
    if (this.stopped || !this.format) return;
    if (!atEnd && this.pcmLength < MIN_PLAY_BYTES) return;
    const channels = Math.max(1, this.format.channels);
    const frameBytes = channels * 2;
    const frames = Math.floor(this.pcmLength / frameBytes);
    if (frames > 0) {
      const used = frames * frameBytes;
      const samples = new DataView(this.pcm.buffer, 0, used);
      const buffer = this.context.createBuffer(channels, frames, this.format.sampleRate);
      for (let c = 0; c < channels; c++) {
        const out = buffer.getChannelData(c);
        for (let i = 0; i < frames; i++) out[i] = samples.getInt16((i * channels + c) * 2, true) / 32768;
      }
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      source.connect(this.context.destination);
      const start = Math.max(this.context.currentTime, this.nextStart);
      source.start(start);
      this.nextStart = start + buffer.duration;
      this.pcm.copyWithin(0, used, this.pcmLength);
      this.pcmLength -= used;
      if (!this.reportedFirstAudio) {
        this.reportedFirstAudio = true;
        this.onFirstAudio();
      }
    }
    if (!atEnd && this.pcmLength >= MIN_PLAY_BYTES && this.retryTimer === null) {
      this.retryTimer = setTimeout(() => { this.retryTimer = null; this.play(false); }, 10);
    }
  }

  finish() { this.play(true); }

  stop() {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.context.close().catch(() => {});
  }
}

// The stream declares a placeholder data size; the saved file gets its real one.
function withRealSizes(bytes) {
  if (bytes.length < HEADER_BYTES) return bytes;
  const fixed = bytes.slice();
  const view = new DataView(fixed.buffer);
  view.setUint32(4, fixed.length - 8, true);
  view.setUint32(40, fixed.length - HEADER_BYTES, true);
  return fixed;
}

const textInput = document.getElementById("text-input");
const voiceUrlInput = document.getElementById("voice-url-input");
const voiceWavInput = document.getElementById("voice-wav-input");
const generateButton = document.getElementById("generate-btn");
const generateText = document.getElementById("generate-text");
const statusLine = document.getElementById("status");
const statusSpinner = document.getElementById("status-spinner");
const statusText = document.getElementById("status-text");
const audioSection = document.getElementById("audio-section");
const audio = document.getElementById("audio");
const downloadLink = document.getElementById("download-link");

let player = null;
let hideTimer = null;
let audioUrl = null;

function showStatus(text, spinning, hideAfterMs) {
  if (hideTimer !== null) { clearTimeout(hideTimer); hideTimer = null; }
  statusText.textContent = text;
  statusSpinner.classList.toggle("hidden", !spinning);
  statusLine.classList.remove("hidden");
  if (hideAfterMs) hideTimer = setTimeout(() => { statusLine.classList.add("hidden"); hideTimer = null; }, hideAfterMs);
}

async function generate() {
  const text = textInput.value.trim();
  if (!text) {
    showStatus("Please enter some text to generate speech.", false, 3000);
    return;
  }
  if (player) { player.stop(); player = null; }
  const started = performance.now();
  const seconds = () => ((performance.now() - started) / 1000).toFixed(2);
  let firstAudio = null;
  generateButton.disabled = true;
  generateText.textContent = "Generating...";
  showStatus("Generating speech...", true);
  audioSection.classList.add("hidden");
  try {
    const current = new StreamingWavPlayer(() => {
      firstAudio = seconds();
      showStatus("First audio in " + firstAudio + "s...", true);
    });
    player = current;
    const form = new FormData();
    form.append("text", text);
    const file = voiceWavInput.files[0];
    const voiceUrl = voiceUrlInput.value.trim();
    if (file) form.append("voice_wav", file, file.name);
    else if (voiceUrl) form.append("voice_url", voiceUrl);
    const response = await fetch(window.location.pathname.replace(/\/+$/, "") + "/tts", { method: "POST", body: form });
    if (!response.ok) throw new Error("Server error: " + response.status);
    const copy = response.clone();
    const streaming = (async () => {
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        current.push(value);
      }
      current.finish();
    })().catch((error) => console.error("Streaming playback failed:", error));
    const whole = new Uint8Array(await copy.arrayBuffer());
    await streaming;
    const total = seconds();
    if (audioUrl) URL.revokeObjectURL(audioUrl);
    audioUrl = URL.createObjectURL(new Blob([withRealSizes(whole)], { type: "audio/wav" }));
    audio.onloadedmetadata = () => {
      const ratio = (audio.duration / Number(total)).toFixed(1);
      showStatus("\u2728 First audio: " + (firstAudio === null ? "N/A" : firstAudio + "s") + " | Total: " + total + "s | " + ratio + "x faster than real-time", false);
    };
    audio.src = audioUrl;
    downloadLink.href = audioUrl;
    downloadLink.download = "tts-audio.wav";
    audioSection.classList.remove("hidden");
  } catch (error) {
    console.error(error);
    showStatus("Error: " + error.message, false, 3000);
  } finally {
    generateButton.disabled = false;
    generateText.textContent = "Generate Audio";
  }
}

generateButton.addEventListener("click", generate);
textInput.focus();
</script>
</body>
</html>
)PAGE";

// A raw literal, so the JSON quotes need no escapes. The text is sent byte for byte, and a probe
// that compares the body exactly would notice even an added space.
constexpr std::string_view kHealthBody = R"({"status":"healthy"})";

}  // namespace

// Returns a view of static storage, valid for the life of the program. The page is a raw literal:
// backslashes in its script, as in the regular expression that trims slashes, reach the browser
// unchanged, and the text must not contain the closing delimiter. The script finds its elements by
// id when it loads, so renaming an id in the markup means renaming it in the script and the styles
// too.
std::string_view page_template() { return kPage; }

// Builds the page in one pass from left to right, alternating between stretches of the stored page
// and the greeting. The stored page itself is not modified, so calls do not affect one another.
std::string render_page(std::string_view display_path) {
  // A view, not a copy: its characters have to stay valid until the last append of the loop below.
  const std::string_view greeting = get_default_text_for_language(display_path);
  std::string out;
  // Enough for the single placeholder the page holds: the result is 19 bytes shorter than this
  // sum, the length of the placeholder, so the appends do not reallocate. With more placeholders
  // the string might have to grow, but the result would still be right.
  out.reserve(kPage.size() + greeting.size());
  // Invariant: what lies before pos in the stored page is already in out, with its placeholders
  // replaced.
  std::size_t pos = 0;
  while (true) {
    // Searches the stored page and not the output, so a greeting that happened to contain the
    // placeholder would not be expanded again. The loop ends because pos moves forward by at least
    // the placeholder's length in each round.
    const std::size_t at = kPage.find(kDefaultTextPlaceholder, pos);
    if (at == std::string_view::npos) break;
    // For a page "abDEFAULT_TEXT_PROMPTcd" and the greeting "Hi", at is 2: "ab" and "Hi" are
    // appended, pos becomes 21, and the tail "cd" completes "abHicd".
    out.append(kPage.substr(pos, at - pos));
    out.append(greeting);
    pos = at + kDefaultTextPlaceholder.size();
  }
  // Copies what follows the last placeholder, or the whole page if there was none. pos is at most
  // the page's size, so substr does not throw, and a placeholder at the very end leaves an empty
  // tail.
  out.append(kPage.substr(pos));
  return out;
}

// The page relies on a POST route next to it: served at "/" it posts to "/tts", and at "/speech/"
// to "/speech/tts". The form carries text and either voice_wav or voice_url, the file winning when
// both are filled in. The script expects a 44-byte WAV header followed by 16-bit PCM. While
// streaming it waits for 16384 bytes, which is 8192 mono frames, before scheduling sound. For the
// download it rewrites the sizes: 1044 bytes in total give 1036 at offset 4 and 1000 at offset 40.
Response root_response(std::string_view display_path) {
  // The charset has to agree with the page's own meta tag and with the encoding of the greeting,
  // whose bytes are inserted as they are.
  return Response::with_body(200, "text/html; charset=utf-8", render_page(display_path));
}

// Takes no input and consults no model, so a 200 tells a probe that the server answers requests,
// not that speech can be generated.
Response health_response() {
  // The view is turned into a string explicitly, since the language offers no implicit conversion;
  // the body is thus a copy of the constant.
  return Response::with_body(200, "application/json", std::string(kHealthBody));
}

}  // namespace fenwyn_tts::server
