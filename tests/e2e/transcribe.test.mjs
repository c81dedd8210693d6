// The transcription card in the browser: an audio file uploaded, the job
// followed, the transcript shown with its follow-up translation bar. The
// worker fetches our random-weight whisper.cpp model from a loopback hub.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import path from "node:path";
import { useStack, openPage, openFinishedJob } from "./harness.mjs";

const modelRoute = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";
const model = readFileSync(process.env.BEXLO_TINY_WHISPER);
let modelRequests = 0;
const hub = createServer((request, response) => {
  if (request.url !== modelRoute) {
    response.writeHead(404).end();
    return;
  }
  if (request.method === "GET") modelRequests += 1;  // the hub client may ask with HEAD first
  response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": model.length });
  response.end(model);
});
await new Promise((resolve) => hub.listen(0, "127.0.0.1", resolve));
after(() => new Promise((resolve) => hub.close(resolve)));

const env = useStack({
  scratchPrefix: "bexlo-e2e-transcribe-",
  stackEnv: { HF_ENDPOINT: `http://127.0.0.1:${hub.address().port}`, BEXLO_CPU_THREADS: "2" },
});

test("an uploaded recording is transcribed and the transcript shown with its translation bar", async () => {
  const clip = path.join(env.scratch, "meeting.mp3");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
    "-c:a", "libmp3lame", clip]);

  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="transcribe"]');
  await page.setInputFiles("#file-input", clip);
  await openFinishedJob(page);

  // The transcript file the worker wrote, as the record names it.
  const result = await page.evaluate(() => JSON.parse(localStorage.getItem("bexlo_jobs"))
    .find((job) => job.tool === "transcribe").result);
  assert.match(result.output_file, /^[0-9a-f-]{36}\.txt$/);
  const written = await (await fetch(`${env.stack.url}/outputs/${result.output_file}`)).text();
  assert.equal(result.full_text, written.trim());

  const area = page.locator("#result-content textarea.transcript-source");
  assert.equal(await area.inputValue(), written.trim());
  assert.deepEqual(await page.locator("#transcript-target option").evaluateAll((options) => options.map((o) => o.value)),
    ["Turkish", "English", "Spanish", "German"]);
  assert.equal(modelRequests, 1);
  assert.deepEqual(errors, []);
});
