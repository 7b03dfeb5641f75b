// The web page of `fenwyn-tts serve` in a real browser: headless Chromium (the system's, found
// on PATH) opens the page of a running service, generates speech with it and waits for the
// status to report the first audio, then the summary line and a saved file with its real sizes.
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
               name: link.download };
    });
    expect(sizes.name === "tts-audio.wav", `file name ${sizes.name}`);
    expect(sizes.length > 44, `only ${sizes.length} bytes`);
    expect(sizes.data === sizes.length - 44, `data size ${sizes.data} for ${sizes.length} bytes`);
    expect(sizes.riff === sizes.length - 8, `RIFF size ${sizes.riff} for ${sizes.length} bytes`);
  });
} finally {
  await browser.close();
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
