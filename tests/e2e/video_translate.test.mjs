// The video translation card in the browser: choose the options, upload a
// clip made by FFmpeg, follow the job, see the result panel (language,
// video with its WebVTT track, the text previews) and save the ZIP. The
// 7B model is the random-weight Qwen2 fixture from a loopback hub; the
// recogniser is the stand-in that writes chosen subtitles.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { useStack, openPage, withoutSavePicker, FIXTURES } from "./harness.mjs";

const REPO = "/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/";
const FIRST = `${REPO}qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf`;
const SECOND = `${REPO}qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf`;
const fixture = path.join(process.env.BEXLO_WORKER_BIN_DIR, "..", "fixtures", "tiny-qwen2-closing.gguf");

// Every part of a split model is a GGUF file of its own; the fixture is
// whole, so the second part is only a GGUF header the loader never reads.
const secondPart = Buffer.concat([Buffer.from("GGUF"), Buffer.alloc(20, 0)]);

let hub;
const hubReady = new Promise((resolve) => {
  hub = http.createServer((request, response) => {
    const bytes = request.url === FIRST ? readFileSync(fixture) : request.url === SECOND ? secondPart : null;
    if (!bytes) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
    response.end(bytes);
  });
  hub.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${hub.address().port}`));
});
const hubUrl = await hubReady;

const speech = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-speech-"));
mkdirSync(path.join(speech, "bin"));
copyFileSync(path.join(FIXTURES, "..", "video_translate", "fake_whisper_cli.sh"), path.join(speech, "bin", "whisper-cli"));
execFileSync("chmod", ["+x", path.join(speech, "bin", "whisper-cli")]);
writeFileSync(path.join(speech, "ggml-large-v3-turbo-q5_0.bin"), "stand-in model");
writeFileSync(path.join(speech, "any.srt"), "1\n00:00:00,000 --> 00:00:00,600\nGood morning.\n\n2\n00:00:00,600 --> 00:00:01,000\nBye.\n");
after(() => {
  rmSync(speech, { recursive: true, force: true });
  return new Promise((resolve) => hub.close(resolve));
});

const env = useStack({
  scratchPrefix: "bexlo-e2e-vt-",
  stackEnv: {
    HF_ENDPOINT: hubUrl,
    BEXLO_WHISPER_BIN: path.join(speech, "bin"),
    BEXLO_WHISPER_DIR: speech,
    BEXLO_SPEECH_MODELS: speech,
    FAKE_WHISPER_SRTS: speech,
    FAKE_WHISPER_LOG: "whisper_full_with_state: auto-detected language: en (p = 0.97)",
  },
});

test("a clip is translated with burned-in subtitles, shown with its texts and saved as a ZIP", async () => {
  const clip = path.join(env.scratch, "talk.mp4");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-f", "lavfi",
    "-i", "sine=frequency=300:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", clip]);

  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="video_translate"]');
  await page.locator("#zone-vt-options").waitFor({ state: "visible" });
  await page.selectOption("#vt-target", "en");
  await page.selectOption("#vt-type", "hard");
  await page.setInputFiles("#file-input", clip);

  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  await card.locator(".job-state.success").waitFor({ timeout: 120000 });
  await card.locator(".job-view").click();
  const panel = page.locator("#zone-vt-result");
  await panel.waitFor({ state: "visible" });

  assert.equal(await panel.locator(".lang-pill strong").textContent(), "English");
  assert.match(await panel.locator("video").getAttribute("src"), /\/outputs\/.+_translated\.mp4$/);
  assert.match(await panel.locator("video track").getAttribute("src"), /\/outputs\/.+_translated\.vtt$/);
  const previews = panel.locator("textarea");
  assert.equal(await previews.count(), 3);
  await page.waitForFunction(() => document.querySelectorAll("#zone-vt-result textarea")[1]?.value.includes("Good morning."),
    null, { timeout: 30000 });
  assert.match(await previews.nth(0).inputValue(), /^1\n00:00:00,000 --> 00:00:00,600\n/);

  const [file] = await Promise.all([page.waitForEvent("download"), panel.locator(":scope > button").click()]);
  assert.match(file.suggestedFilename(), /_results\.zip$/);
  const saved = path.join(env.scratch, "results.zip");
  await file.saveAs(saved);
  assert.equal(readFileSync(saved).subarray(0, 2).toString("latin1"), "PK");
  assert.deepEqual(errors, []);
});
