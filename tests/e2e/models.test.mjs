// The Models view in the browser: what is on disk, a download from a
// loopback server that moves its bar, is cut off and resumed when the user
// presses again, and a tool failure that links to its model's row.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { useStack, openPage, openFinishedJob } from "./harness.mjs";

const MiB = 1024 * 1024;
const model = Buffer.alloc(4 * MiB + 321);
for (let i = 0; i < model.length; i++) model[i] = (i * 7919) & 0xff;

// The loopback download server: answers ranges, sends slowly enough for a
// bar to be seen moving, cuts its first answer after 1.5 MiB and refuses the
// automatic retry, so the download ends part-way until the user resumes it.
const requests = [];
const server = createServer((request, response) => {
  if (request.url !== "/models/EDSR_x4.pb") {
    response.writeHead(404).end();
    return;
  }
  const range = request.headers.range || "";
  requests.push(range);
  if (requests.length === 2) {
    response.writeHead(503, { "Content-Type": "text/plain" }).end("busy");
    return;
  }
  const match = /^bytes=(\d+)-$/.exec(range);
  const start = match ? Number(match[1]) : 0;
  const headers = { "Content-Type": "application/octet-stream", "Content-Length": model.length - start, "Accept-Ranges": "bytes" };
  if (match) headers["Content-Range"] = `bytes ${start}-${model.length - 1}/${model.length}`;
  response.writeHead(match ? 206 : 200, headers);
  const cutAt = requests.length === 1 ? 1.5 * MiB : Infinity;
  let at = start;
  const timer = setInterval(() => {
    if (at - start >= cutAt) {
      clearInterval(timer);
      response.socket.destroy();
      return;
    }
    if (at >= model.length) {
      clearInterval(timer);
      response.end();
      return;
    }
    const end = Math.min(model.length, at + 32 * 1024);
    response.write(model.subarray(at, end));
    at = end;
  }, 100);
  response.on("close", () => clearInterval(timer));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
after(() => new Promise((resolve) => server.close(resolve)));
const base = `http://127.0.0.1:${server.address().port}`;

// The tool models' folder holds one detector, placed by hand.
const tools = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-models-"));
writeFileSync(path.join(tools, "yolov8n.onnx"), "placed by hand");
after(() => rmSync(tools, { recursive: true, force: true }));

const env = useStack({
  scratchPrefix: "bexlo-e2e-models-scratch-",
  stackEnv: {
    BEXLO_TOOL_MODELS: tools,
    BEXLO_EDSR_URL: `${base}/models/EDSR_x4.pb`,
    BEXLO_U2NET_URL: `${base}/missing/u2net.onnx`,
    // The hub is this server too, and it has no recogniser.
    HF_ENDPOINT: base,
  },
});

const row = (page, name) => page.locator(`.model-row[data-model="${name}"]`);

async function barValue(page, name) {
  const value = await row(page, name).locator('[role="progressbar"]').getAttribute("aria-valuenow").catch(() => null);
  return value === null ? -1 : Number(value);
}

test("the view shows each model's state and downloads only when asked, resuming a cut transfer", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click("#nav-models");
  await row(page, "edsr-x4").waitFor();
  assert.equal(await page.locator("#catalogue").isHidden(), true);

  // What is on disk: the hand-placed detector is there, the others are not.
  assert.equal((await row(page, "yolov8n").locator(".model-status").textContent()).trim(), "Present");
  assert.equal((await row(page, "edsr-x4").locator(".model-status").textContent()).trim(), "Missing");
  assert.match(await row(page, "edsr-x4").locator(".model-tools").textContent(), /Upscal/i);
  assert.equal((await row(page, "edsr-x4").locator(".model-folder-path").textContent()).trim(), tools);
  assert.equal(await row(page, "silero-vad-v5.1.2").locator(".model-download").count(), 0, "nothing to fetch it from");
  assert.match(await row(page, "yolov8n").locator(".model-without").textContent(), /faces are still blurred/);
  // Opening the view fetched nothing.
  assert.equal(requests.length, 0);

  // Both languages.
  await page.click("#lang-toggle");
  await page.waitForFunction(() => document.querySelector('.model-row[data-model="edsr-x4"] .model-status')?.textContent.trim() === "Eksik");
  await page.click("#lang-toggle");
  await page.waitForFunction(() => document.querySelector('.model-row[data-model="edsr-x4"] .model-status')?.textContent.trim() === "Missing");

  await row(page, "edsr-x4").locator(".model-download").click();
  // The bar moves while the first answer trickles in.
  await page.waitForFunction(() => {
    const bar = document.querySelector('.model-row[data-model="edsr-x4"] [role="progressbar"]');
    return bar && Number(bar.getAttribute("aria-valuenow")) > 0;
  }, null, { timeout: 60000 });
  const first = await barValue(page, "edsr-x4");
  await page.waitForFunction((seen) => {
    const bar = document.querySelector('.model-row[data-model="edsr-x4"] [role="progressbar"]');
    return bar && Number(bar.getAttribute("aria-valuenow")) > seen;
  }, first, { timeout: 60000 });
  await page.waitForFunction(() => /\/s/.test(document.querySelector('.model-row[data-model="edsr-x4"] .download-numbers')?.textContent || ""),
    null, { timeout: 60000 });
  assert.match(await row(page, "edsr-x4").locator(".download-numbers").textContent(), /\/ 4\.2 MB · .+\/s · .+ left/);
  // The job card draws the same download.
  await page.locator("#jobs-list .job-card .download-progress").first().waitFor({ state: "attached", timeout: 30000 });

  // A second press while it runs joins the same download.
  const joined = await page.evaluate(async (url) => (await (await fetch(`${url}/models/edsr-x4/fetch`, { method: "POST" })).json()), env.stack.url);
  assert.equal(joined.joined, true);

  // Cut after 1.5 MiB and the retry refused: the row keeps what came and offers to resume.
  const resume = row(page, "edsr-x4").locator(".model-download");
  await resume.waitFor({ timeout: 90000 });
  assert.equal((await row(page, "edsr-x4").locator(".model-status").textContent()).trim(), "Partly downloaded");
  assert.equal(existsSync(path.join(tools, "EDSR_x4.pb")), false, "nothing under the final name");
  await resume.click();
  await page.waitForFunction(() => document.querySelector('.model-row[data-model="edsr-x4"] .model-status')?.textContent.trim() === "Present",
    null, { timeout: 120000 });
  assert.equal(requests.length, 3);
  assert.equal(requests[0], "");
  assert.match(requests[2], /^bytes=[1-9]\d*-$/, "the press resumed where the part ended");
  assert.ok(readFileSync(path.join(tools, "EDSR_x4.pb")).equals(model), "the file is the server's, byte for byte");

  // Delete removes it, and only it.
  await row(page, "edsr-x4").locator(".model-delete").click();
  assert.equal(existsSync(path.join(tools, "EDSR_x4.pb")), true, "one press only asks");
  await row(page, "edsr-x4").locator(".model-delete.armed").click();
  await page.waitForFunction(() => document.querySelector('.model-row[data-model="edsr-x4"] .model-status')?.textContent.trim() === "Missing");
  assert.equal(existsSync(path.join(tools, "EDSR_x4.pb")), false);
  assert.equal(existsSync(path.join(tools, "yolov8n.onnx")), true);

  // Settings leads here as well; the tools leave it.
  await page.click("#nav-tools");
  await page.locator("#models-view").waitFor({ state: "hidden" });
  await page.click("#nav-settings");
  await page.click("#settings-models-btn");
  await page.locator("#models-view").waitFor({ state: "visible" });
  assert.deepEqual(errors, []);
});

test("a tool that fails for want of its model links to the model's row", async () => {
  const photo = path.join(env.scratch, "photo.jpg");
  execFileSync("vips", ["black", path.join(env.scratch, "black.v"), "64", "48"]);
  execFileSync("vips", ["copy", path.join(env.scratch, "black.v"), photo]);
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="remove_bg"]');
  await page.setInputFiles("#file-input", photo);
  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  await card.locator(".job-state.failed").waitFor({ timeout: 180000 });
  const link = card.locator(".model-link");
  await link.waitFor();
  assert.equal(await link.getAttribute("data-model"), "u2net");
  await link.click();
  await page.locator("#models-view").waitFor({ state: "visible" });
  await page.locator('.model-row.model-focus[data-model="u2net"]').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.model), "u2net");

  // The error view of the failed job links the same way.
  await page.click("#nav-jobs");
  await page.locator(".job-card").first().locator(".job-view").click();
  await page.locator("#result-content .model-link[data-model=\"u2net\"]").waitFor();
  assert.deepEqual(errors, []);
});

test("redaction with nothing ticked and no recogniser removes the rest and says what it did not", async () => {
  const file = path.join(env.scratch, "notlar.txt");
  writeFileSync(file, "Ahmet Kaya aradı: ahmet@example.com\n");
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="kvkk_redact"]');
  await page.setInputFiles("#file-input", file);
  await openFinishedJob(page);
  const notice = page.locator("#result-content .kvkk-notice");
  await notice.waitFor();
  assert.match(await notice.textContent(), /^Names, places and organisations were not redacted/);
  await page.locator('#result-content .model-link[data-model="bert-turkish-ner"]').waitFor();
  const record = await page.evaluate(() => window.bexloState.jobs[0].result);
  assert.equal(record.full_text, "Ahmet Kaya aradı: [MASKED]\n\n\n[...]");
  assert.deepEqual(record.skipped_kinds, ["name", "address", "other"]);
  assert.match(record.notice, /recogniser is not available/);
  assert.deepEqual(errors, []);
});
