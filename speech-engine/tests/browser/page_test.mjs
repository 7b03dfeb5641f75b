// The web page of `fenwyn-tts serve` in a real browser: headless Chromium (the system's, found
// on PATH) opens the page of a running service, generates speech with it and waits for the
// status to report the first audio, then the summary line and a saved file with its real sizes,
// every sample of which was scheduled for playing.
//
//   node page_test.mjs http://127.0.0.1:8000
//
// Every request outside the service is refused, as it is on a machine without a network: the
// page must work without its CSS framework.
import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

const base = (process.argv[2] || process.env.FENWYN_TTS_URL || "").replace(/\/+$/, "");
if (!base) {
  console.error("usage: node page_test.mjs <server url>");
  process.exit(2);
}

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no chromium on PATH (set CHROMIUM_PATH)");
}

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed++;
    console.log(`not ok - ${name}: ${error.message}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// The sandbox cannot start as root; elsewhere it stays on.
const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});
try {
  const page = await browser.newPage();
  page.on("console", (message) => {
    if (message.type() === "error") console.log(`console: ${message.text()}`);
  });
  await page.route("**/*", (route) =>
    route.request().url().startsWith(base + "/") ? route.continue() : route.abort("internetdisconnected"));
  // Counts the sample frames the page hands to the audio output.
  await page.addInitScript(() => {
    window.scheduledFrames = 0;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      window.scheduledFrames += this.buffer ? this.buffer.length : 0;
      return start.apply(this, args);
    };
  });
  await page.goto(base + "/");

  await check("the text area has the keyboard focus and a greeting", async () => {
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.id);
    expect(focused === "text-input", `focus is on ${focused}`);
    const text = await page.inputValue("#text-input");
    expect(text.trim().length > 0 && !text.includes("DEFAULT_TEXT_PROMPT"), `text is "${text}"`);
  });

  await check("hidden parts stay hidden without the framework", async () => {
    expect(!(await page.isVisible("#status")), "the status line is visible");
    expect(!(await page.isVisible("#audio-section")), "the audio section is visible");
  });

  await check("a blank text sends nothing and asks for text", async () => {
    const original = await page.inputValue("#text-input");
    await page.fill("#text-input", "   ");
    await page.click("#generate-btn");
    await page.waitForFunction(
      () => document.getElementById("status-text").textContent === "Please enter some text to generate speech.");
    await page.fill("#text-input", original);
  });

  await check("generating reaches first audio, then the summary", async () => {
    await page.fill("#text-input", "Hello from the browser. This is the streaming page.");
    await page.click("#generate-btn");
    await page.waitForFunction(
      () => document.getElementById("status-text").textContent.startsWith("First audio"),
      null, { timeout: 120000 });
    await page.waitForFunction(
      () => document.getElementById("status-text").textContent.includes("x faster than real-time"),
      null, { timeout: 120000 });
    expect(await page.isEnabled("#generate-btn"), "the button stays disabled");
    expect((await page.textContent("#generate-text")) === "Generate Audio", "the button label");
    expect(await page.isVisible("#audio-section"), "the audio section is hidden");
  });

  await check("the saved file declares its real sizes", async () => {
    const sizes = await page.evaluate(async () => {
      const link = document.getElementById("download-link");
      const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
      const view = new DataView(bytes.buffer);
      return { length: bytes.length, riff: view.getUint32(4, true), data: view.getUint32(40, true),
               channels: view.getUint16(22, true), name: link.download,
               scheduled: window.scheduledFrames };
    });
    expect(sizes.name === "tts-audio.wav", `file name ${sizes.name}`);
    expect(sizes.length > 44, `only ${sizes.length} bytes`);
    expect(sizes.data === sizes.length - 44, `data size ${sizes.data} for ${sizes.length} bytes`);
    expect(sizes.riff === sizes.length - 8, `RIFF size ${sizes.riff} for ${sizes.length} bytes`);
    const frames = (sizes.length - 44) / (2 * sizes.channels);
    expect(sizes.scheduled === frames, `${sizes.scheduled} of ${frames} frames played`);
  });

  await check("a stream shorter than the first piece played is played when it ends", async () => {
    // 1000 frames (2000 bytes) stay below the 16 KiB the page waits for while streaming.
    const frames = 1000;
    const wav = Buffer.alloc(44 + 2 * frames);
    wav.write("RIFF", 0);
    wav.writeUInt32LE(wav.length - 8, 4);
    wav.write("WAVEfmt ", 8);
    wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20);
    wav.writeUInt16LE(1, 22);
    wav.writeUInt32LE(24000, 24);
    wav.writeUInt32LE(48000, 28);
    wav.writeUInt16LE(2, 32);
    wav.writeUInt16LE(16, 34);
    wav.write("data", 36);
    wav.writeUInt32LE(2 * frames, 40);
    for (let i = 0; i < frames; i++) wav.writeInt16LE(Math.round(8000 * Math.sin(i / 10)), 44 + 2 * i);
    await page.route(base + "/tts", (route) =>
      route.fulfill({ status: 200, contentType: "audio/wav", body: wav }));
    try {
      const before = await page.evaluate(() => window.scheduledFrames);
      const summary = await page.textContent("#status-text");
      await page.click("#generate-btn");
      await page.waitForFunction(
        (previous) => {
          const text = document.getElementById("status-text").textContent;
          return text !== previous && text.includes("x faster than real-time");
        },
        summary, { timeout: 30000 });
      const played = (await page.evaluate(() => window.scheduledFrames)) - before;
      expect(played === frames, `${played} of ${frames} frames played`);
    } finally {
      await page.unroute(base + "/tts");
    }
  });
} finally {
  await browser.close();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
