// The Live Transcription panel in the browser against a real live service
// (our whisper-server with the tiny models) that decodes a tone served over
// loopback HTTP: a broadcast is started, its live page shown in the frame,
// then stopped; Stop during the readiness wait leaves nothing behind.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, symlinkSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { useStack, openPage, freePort } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-live-" });

// Thirty seconds of a tone as WAV, served by this test.
const tone = execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
  "sine=frequency=330:duration=30", "-ac", "1", "-ar", "16000", "-f", "wav", "-"]);
const audio = createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": tone.length });
  response.end(tone);
});
await new Promise((resolve) => audio.listen(0, "127.0.0.1", resolve));
after(() => new Promise((resolve) => audio.close(resolve)));
const streamUrl = `http://127.0.0.1:${audio.address().port}/tone.wav`;

let live;
let liveBase;
// Started by the first test, once the stack (whose port it answers) is up.
async function startLive() {
  if (live) return;
  const root = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-live-root-"));
  const models = path.join(root, "whisper.cpp", "models");
  mkdirSync(models, { recursive: true });
  symlinkSync(process.env.BEXLO_TINY_WHISPER, path.join(models, "ggml-large-v3-turbo-q5_0.bin"));
  symlinkSync(process.env.BEXLO_TINY_VAD, path.join(models, "ggml-silero-v5.1.2.bin"));
  const port = await freePort();
  liveBase = `http://127.0.0.1:${port}`;
  const workers = process.env.BEXLO_WORKER_BIN_DIR;
  let output = "";
  const child = spawn(path.join(workers, "bexlo-live"), ["--port", String(port)], {
    env: {
      ...process.env,
      BEXLO_LIVE_ROOT: root,
      BEXLO_LIVE_WHISPER_SERVER: path.join(workers, "whisper-server"),
      BEXLO_LIVE_WHISPER_PORT: String(await freePort()),
      BEXLO_LIVE_INTERFACE_PORT: new URL(env.stack.url).port,
      BEXLO_STT_THREADS: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stdout.on("data", (chunk) => { output += chunk; });
  child.stderr.on("data", (chunk) => { output += chunk; });
  live = { child, root, output: () => output };
  const deadline = Date.now() + 90000;
  for (;;) {
    try {
      if ((await fetch(`${liveBase}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`the live service did not start:\n${output}\n${readLog(root)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
after(async () => {
  if (!live) return;
  if (live.child.exitCode === null) {
    const exited = new Promise((resolve) => live.child.once("exit", resolve));
    live.child.kill("SIGTERM");
    const timer = setTimeout(() => live.child.kill("SIGKILL"), 20000);
    await exited;
    clearTimeout(timer);
  }
  rmSync(live.root, { recursive: true, force: true });
});

function readLog(root) {
  try {
    return readFileSync(path.join(root, "logs", "app.log"), "utf8");
  } catch {
    return "";
  }
}

async function openPanel(base, waits = {}) {
  await startLive();
  const opened = await openPage(env.browser, env.stack.url);
  await opened.page.click('[data-tool="live_transcribe"]');
  await opened.page.evaluate(([b, w]) => Object.assign(window.__bexloLive, { base: b }, w), [base, waits]);
  return opened;
}

const broadcasts = async () => (await fetch(`${liveBase}/api/broadcasts`)).json();

test("a broadcast started from the panel shows its live page in the frame and stops", async () => {
  await startLive();
  const { page, errors, dialogs } = await openPanel(liveBase);
  assert.equal(await page.textContent("#live-status-text"), "Connecting...");
  await page.click("#live-start");
  assert.deepEqual(dialogs, ["Please enter a URL"]);
  assert.equal(await page.isVisible("#live-start"), true);

  await page.fill("#live-url", streamUrl);
  await page.click("#live-start");
  await page.waitForSelector("#live-frame:not(.hidden)", { timeout: 20000 });
  assert.equal(await page.textContent("#live-status-text"), "Running");
  assert.equal(await page.isVisible("#live-stop"), true);
  const running = await broadcasts();
  assert.equal(running.length, 1);
  assert.equal(running[0].url, streamUrl);
  assert.equal(await page.getAttribute("#live-frame", "src"), `${liveBase}/canli/${encodeURIComponent(running[0].id)}`);
  // The service's live page in the frame: the source and a connected socket.
  const frame = page.frameLocator("#live-frame");
  await frame.locator("#status", { hasText: "bağlı" }).waitFor({ timeout: 15000 });
  assert.equal(await frame.locator("#source").textContent(), streamUrl);

  await page.click("#live-stop");
  assert.equal(await page.textContent("#live-status-text"), "Stopped");
  assert.equal(await page.isVisible("#live-frame"), false);
  const deadline = Date.now() + 10000;
  while ((await broadcasts()).length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await broadcasts(), []);
  assert.deepEqual(errors, []);
  assert.deepEqual(dialogs, ["Please enter a URL"]);
});

test("without the host's window the panel asks the worker control server, and its refusal shows at once", async () => {
  await startLive();
  const silent = `http://127.0.0.1:${await freePort()}`;
  const { page, dialogs } = await openPanel(silent, { attemptLimitMs: 200, pauseMs: 100 });
  const asked = [];
  await page.route("**/start-worker?*", (route) => {
    asked.push(new URL(route.request().url()).searchParams.get("name"));
    return route.fulfill({ status: 503, contentType: "text/plain", body: "no engine here" });
  });
  await page.fill("#live-url", streamUrl + "?refused");
  await page.click("#live-start");
  await page.waitForFunction(() => document.getElementById("live-status-text").textContent === "Stopped",
    null, { timeout: 10000 });
  assert.deepEqual(asked, ["worker-live-transcription"]);
  assert.deepEqual(dialogs, ["Start-up error: HTTP 503: no engine here"]);
  assert.equal(await page.isVisible("#live-start"), true);
});

test("Stop during the readiness wait wins: no broadcast is created later", async () => {
  // A port where nothing answers: the wait goes on until Stop.
  await startLive();
  const silent = `http://127.0.0.1:${await freePort()}`;
  const { page, errors, dialogs } = await openPanel(silent, { attemptLimitMs: 200, pauseMs: 100 });
  await page.fill("#live-url", streamUrl + "?second");
  await page.click("#live-start");
  assert.equal(await page.textContent("#live-status-text"), "Starting... (the model loads on the first start)");
  await page.click("#live-stop");
  assert.equal(await page.textContent("#live-status-text"), "Stopped");
  // Were the service to answer now, the stale start must not go on.
  await page.evaluate((b) => { window.__bexloLive.base = b; }, liveBase);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(await broadcasts(), []);
  assert.equal(await page.textContent("#live-status-text"), "Stopped");
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
});

test("a refused broadcast alerts with the service's detail and ends stopped", async () => {
  await startLive();
  const { page, dialogs } = await openPanel(liveBase);
  await page.fill("#live-url", streamUrl);
  // Already running from another page: the service refuses the second one.
  const first = await fetch(`${liveBase}/api/broadcasts`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ url: streamUrl }),
  });
  const { id } = await first.json();
  await page.click("#live-start");
  await page.waitForFunction(() => document.querySelector("#live-status-text").textContent === "Stopped");
  assert.deepEqual(dialogs, ["Start-up error: Bu yayın zaten deşifre ediliyor"]);
  await fetch(`${liveBase}/api/broadcasts/${encodeURIComponent(id)}`, { method: "DELETE" });
});

test("the service's archive lists, searches and shows recordings as text", async () => {
  await startLive();
  const folder = path.join(live.root, "transcripts");
  const lines = [
    { type: "meta", url: "https://example.test/<b>yayın</b>", started: "2026-08-06T17:21:30" },
    { type: "final", text: "Bugün <img src=x onerror=alert(1)> hava güzel", seg_id: 1, ts: "2026-08-06T17:21:35" },
    { type: "final", text: "yarın yağmur", seg_id: 2, ts: "2026-08-06T17:21:40" },
    { type: "correction", text: "Yarın yağmur var.", seg_id: 2, ts: "2026-08-06T17:21:41" },
  ];
  writeFileSync(path.join(folder, "2026-08-06_17-21-30_test.jsonl"), lines.map((l) => JSON.stringify(l)).join("\n") + "\n");
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
  await page.goto(`${liveBase}/arsiv`);
  const row = page.locator(".recording", { hasText: "2026-08-06_17-21-30_test.jsonl" });
  await row.waitFor();
  assert.match(await row.textContent(), /06\.08\.2026 17:21:30.*https:\/\/example\.test\/<b>yayın<\/b>.*4 olay/);
  await page.fill("#query", "HAVA");
  await page.press("#query", "Enter");
  const mark = page.locator("#results mark");
  await mark.waitFor();
  assert.equal(await mark.textContent(), "hava");
  await row.click();
  const segments = page.locator("#viewer .segment");
  await segments.nth(1).waitFor();
  assert.equal(await segments.nth(0).locator("span").nth(1).textContent(), "Bugün <img src=x onerror=alert(1)> hava güzel");
  assert.equal(await page.locator("#viewer img").count(), 0);
  assert.equal(await segments.nth(1).locator(".corrected").textContent(), "Yarın yağmur var.");
  const download = await (await fetch(`${liveBase}/api/transcripts/2026-08-06_17-21-30_test.jsonl/download`)).text();
  assert.match(download, /\[17:21:40\] Yarın yağmur var\./);
  assert.deepEqual(dialogs, []);
  await context.close();
});

test("Stop after the broadcast request was sent deletes the broadcast once its id arrives", async () => {
  await startLive();
  const { page, errors, dialogs } = await openPanel(liveBase);
  // The request is held until Stop has been pressed.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let sent;
  const requested = new Promise((resolve) => { sent = resolve; });
  await page.route(`${liveBase}/api/broadcasts`, async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    sent();
    await held;
    return route.continue();
  });
  await page.fill("#live-url", streamUrl + "?third");
  await page.click("#live-start");
  await requested;
  await page.click("#live-stop");
  assert.equal(await page.textContent("#live-status-text"), "Stopped");
  release();
  // The service made it; the panel removes it as soon as it learns its id.
  const deadline = Date.now() + 10000;
  let seen = [];
  do {
    await new Promise((resolve) => setTimeout(resolve, 100));
    seen = await broadcasts();
  } while (seen.length && Date.now() < deadline);
  assert.deepEqual(seen, []);
  // It was made, then stopped.
  const log = readLog(live.root);
  assert.match(log, /Yayın başlatıldı \[[^\]]+\]: http:\/\/127\.0\.0\.1:\d+\/tone\.wav\?third/);
  assert.match(log, /Yayın durduruldu \[[^\]]+\]: http:\/\/127\.0\.0\.1:\d+\/tone\.wav\?third/);
  assert.equal(await page.isVisible("#live-frame"), false);
  assert.equal(await page.textContent("#live-status-text"), "Stopped");
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);
});

test("the live page shows partial, final and corrected text as text and stops reconnecting on 4404", async () => {
  await startLive();
  const made = await fetch(`${liveBase}/api/broadcasts`, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ url: streamUrl + "?fourth" }),
  });
  const { id } = await made.json();
  const context = await env.browser.newContext();
  // Sockets the test drives: each one the page opens is kept for it.
  await context.addInitScript(() => {
    window.__sockets = [];
    window.WebSocket = class {
      constructor(url) {
        this.url = url;
        window.__sockets.push(this);
        setTimeout(() => this.onopen && this.onopen(), 0);
      }
      send() {}
      close() {}
      push(message) { this.onmessage({ data: JSON.stringify(message) }); }
      end(code) { this.onclose({ code }); }
    };
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(`${liveBase}/canli/${encodeURIComponent(id)}`);
  await page.waitForFunction(() => document.getElementById("status").textContent === "bağlı");
  assert.equal(await page.evaluate(() => window.__sockets[0].url), `ws://127.0.0.1:${new URL(liveBase).port}/ws/${id}`);
  await page.evaluate(() => {
    const s = window.__sockets[0];
    s.push({ type: "partial", text: "Merha" });
    s.push({ type: "final", text: "Merhaba <i>dünya</i>", seg_id: 1 });
    s.push({ type: "partial", text: "nasıl" });
  });
  const transcript = page.locator("#transcript");
  assert.equal(await transcript.textContent(), "Merhaba <i>dünya</i> nasıl ");
  assert.equal(await page.locator("#transcript i").count(), 0);
  assert.equal(await page.locator("#transcript .partial").textContent(), "nasıl ");
  await page.evaluate(() => window.__sockets[0].push({ type: "correction", text: "Merhaba dünya.", seg_id: 1 }));
  const corrected = page.locator("#transcript span").first();
  assert.equal(await corrected.textContent(), "Merhaba dünya. ");
  assert.equal(await corrected.getAttribute("class"), "flash");
  await page.evaluate(() => window.__sockets[0].push({ type: "partial", text: "" }));
  assert.equal(await page.locator("#transcript .partial").count(), 0);

  await page.evaluate(() => window.__sockets[0].end(4404));
  assert.equal(await page.textContent("#status"), "yayın durduruldu veya bulunamadı");
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal(await page.evaluate(() => window.__sockets.length), 1);
  await page.evaluate(() => window.__sockets[0].end(1006));
  assert.equal(await page.textContent("#status"), "bağlantı koptu, yeniden deneniyor...");
  await page.waitForFunction(() => window.__sockets.length === 2, null, { timeout: 5000 });
  assert.deepEqual(errors, []);
  await context.close();
  await fetch(`${liveBase}/api/broadcasts/${encodeURIComponent(id)}`, { method: "DELETE" });
});
