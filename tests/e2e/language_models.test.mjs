// The cards whose tasks run the local language model, in the browser: each
// worker fetches its model (a random-weight Qwen2 fixture that ends its turn
// early, served by a loopback hub) into the stack's data folder once. Random
// weights say nothing sensible: the tests prove the path, not the words.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { readFileSync } from "node:fs";
import { useStack, openPage, openFinishedJob, withoutSavePicker, makePdf, pdfPageCount } from "./harness.mjs";

const MODEL = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";
const fixture = path.join(process.env.BEXLO_WORKER_BIN_DIR, "..", "fixtures", "tiny-qwen2-closing.gguf");

let hub;
let fetches = 0; // downloads of the model (GET), not the hub client's look-ups
const hubReady = new Promise((resolve) => {
  hub = http.createServer((request, response) => {
    if (request.url !== MODEL) {
      response.writeHead(404).end();
      return;
    }
    if (request.method === "GET") fetches += 1;
    const bytes = readFileSync(fixture);
    response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
    response.end(bytes);
  });
  hub.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${hub.address().port}`));
});
// The stack starts in the suite's own set-up; the hub's address must be known by then.
const hubUrl = await hubReady;
after(() => new Promise((resolve) => hub.close(resolve)));

const env = useStack({ scratchPrefix: "bexlo-e2e-language-", stackEnv: { HF_ENDPOINT: hubUrl } });

before(() => assert.ok(readFileSync(fixture).length > 0, `the model fixture ${fixture} is made by CTest first`));

test("a PDF is translated in its own layout, shown and saved", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="translate"]');
  await page.selectOption("#source-language", "English");
  await page.selectOption("#target-language", "Turkish");
  await page.setInputFiles("#file-input", env.scratchFile("letter.pdf", makePdf(2)));

  await openFinishedJob(page);
  assert.match(await page.getAttribute("#result-content iframe", "src"), /\/outputs\/.+_translated\.pdf$/);
  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const saved = path.join(env.scratch, "translated.pdf");
  await file.saveAs(saved);
  assert.equal(pdfPageCount(saved), 2);
  assert.equal(fetches, 1);
  assert.deepEqual(errors, []);
});

test("text to Markdown and a summary in a chosen language go through the model", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="text2markdown"]');
  await page.fill("#text-input", "Başlık\nBirinci satır.");
  await page.click("#text-submit");
  // Random weights may well say nothing: what matters is that the job
  // ends in success and its result opens.
  await openFinishedJob(page);

  await page.click("#nav-tools");
  await page.click('[data-tool="summarize"]');
  await page.selectOption("#summary-language", "Turkish");
  await page.fill("#text-input", "Kısa bir metin. Yine de modele gider.");
  await page.click("#text-submit");
  await openFinishedJob(page);
  // The hub cache is the stack's: worker-summarize finds the file worker-translate fetched before.
  assert.equal(fetches, 1);
  assert.deepEqual(errors, []);
});
