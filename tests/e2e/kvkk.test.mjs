// The redaction card in the browser: data types ticked or not, a PDF shown
// redacted in its frame and a text file masked, each saved as the worker
// wrote it. The recogniser is our labelled tiny BERT from a loopback hub.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";

const repo = "bexlo-tests/tiny-turkish-ner";
const modelDir = path.join(process.env.BEXLO_TINY_BERT, "labelled");
const files = ["config.json", "vocab.txt", "tokenizer_config.json", "pytorch_model.bin"];
let configRequests = 0;
const hub = createServer((request, response) => {
  const name = files.find((file) => request.url === `/${repo}/resolve/main/${file}`);
  if (!name) {
    response.writeHead(404).end();
    return;
  }
  if (name === "config.json" && request.method === "GET") configRequests += 1;
  const body = readFileSync(path.join(modelDir, name));
  response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
  response.end(request.method === "HEAD" ? undefined : body);
});
await new Promise((resolve) => hub.listen(0, "127.0.0.1", resolve));
after(() => new Promise((resolve) => hub.close(resolve)));

const env = useStack({
  scratchPrefix: "bexlo-e2e-kvkk-",
  stackEnv: { HF_ENDPOINT: `http://127.0.0.1:${hub.address().port}`, BEXLO_NER_MODEL: repo, BEXLO_CPU_THREADS: "2" },
});

// One page of Helvetica text, a line each.
function textPdf(lines) {
  const escape = (s) => s.replace(/[\\()]/g, (c) => `\\${c}`);
  const stream = `BT /F1 12 Tf 72 720 Td 16 TL ${lines.map((line) => `(${escape(line)}) '`).join(" ")} ET`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((object, index) => {
    offsets.push(out.length);
    out += `${index + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

function pdfText(file) {
  return execFileSync("mutool", ["draw", "-q", "-F", "txt", file], { encoding: "utf8" });
}

async function lastResult(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem("bexlo_jobs")).find((job) => job.tool === "kvkk_redact").result);
}

async function saved(page, name) {
  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const target = path.join(env.scratch, name);
  await file.saveAs(target);
  return { target, suggested: file.suggestedFilename() };
}

test("a PDF with only e-mail and telephone ticked: those blacked out, the name kept, the recogniser never fetched", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="kvkk_redact"]');
  await page.locator("#zone-kvkk").waitFor({ state: "visible" });
  assert.equal(await page.locator('#zone-kvkk input[name="kvkk"]:checked').count(), 0);
  await page.check('#zone-kvkk input[value="email"]');
  await page.check('#zone-kvkk input[value="phone"]');
  await page.setInputFiles("#file-input", env.scratchFile("rapor.pdf",
    textPdf(["Ahmet Kaya yazdi: ahmet@example.com", "Tel: 0532 123 45 67", "Bu bir metin."])));
  await openFinishedJob(page);

  assert.match(await page.getAttribute("#result-content iframe", "src"), /\/outputs\/redacted_[0-9a-f-]{36}_rapor\.pdf$/);
  const { target, suggested } = await saved(page, "redacted.pdf");
  assert.equal(suggested, "Bexlo-Output.pdf");
  const text = pdfText(target);
  assert.match(text, /Ahmet Kaya/);
  assert.match(text, /Bu bir metin/);
  assert.doesNotMatch(text, /example\.com|0532/);
  assert.equal(configRequests, 0);
  assert.deepEqual(errors, []);
});

test("a text file with nothing ticked: every kind masked, names through the recogniser", async () => {
  const file = path.join(env.scratch, "notlar.txt");
  writeFileSync(file, "Ahmet Kaya aradı, Ahmetli değil.\nTC 10000000078, IBAN TR33 0006 1005 1978 6457 8413 26.\n");
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="kvkk_redact"]');
  await page.setInputFiles("#file-input", file);
  await openFinishedJob(page);

  const masked = "[MASKED] aradı, Ahmetli değil.\nTC [MASKED], IBAN [MASKED].\n";
  const result = await lastResult(page);
  assert.equal(result.full_text, `${masked}\n\n[...]`);
  assert.match(await page.getAttribute("#result-content iframe", "src"), /\/outputs\/redacted_[0-9a-f-]{36}_notlar\.txt$/);
  const frame = page.frameLocator("#result-content iframe");
  assert.equal(await frame.locator("body").innerText(), masked);
  const { target, suggested } = await saved(page, "masked.txt");
  assert.equal(suggested, "Bexlo-Output.txt");
  assert.equal(readFileSync(target, "utf8"), masked);
  assert.equal(configRequests, 1);
  assert.deepEqual(errors, []);
});
