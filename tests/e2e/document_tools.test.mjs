// The document tools in the browser: upload or paste, follow the job card,
// open the result view and download what the worker made.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker, makePdf, pdfPageCount } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-docs-" });

// As in a plain browser: the page wakes workers through the control server
// the orchestrator's settings script names, and saves by downloading.
async function open() {
  return openPage(env.browser, env.stack.url, { before: withoutSavePicker });
}

async function download(page, click, name) {
  const [file] = await Promise.all([page.waitForEvent("download"), click()]);
  const saved = path.join(env.scratch, name);
  await file.saveAs(saved);
  return { saved, suggested: file.suggestedFilename() };
}

function zipNames(file) {
  return execFileSync("python3", ["-c", "import sys, zipfile; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))", file],
    { encoding: "utf8" }).trim().split("\n");
}

test("compressing a PDF at the high level and saving the result", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="compress_pdf"]');
  await page.selectOption("#compress-quality", "high");
  await page.setInputFiles("#file-input", env.scratchFile("report.pdf", makePdf(2)));

  await openFinishedJob(page);
  assert.match(await page.getAttribute("#result-content iframe", "src"), /\/outputs\/.+_compressed\.pdf$/);
  const { saved, suggested } = await download(page, () => page.click("#result-content .save-row button"), "small.pdf");
  assert.equal(suggested, "Bexlo-Output.pdf");
  assert.equal(pdfPageCount(saved), 2);
  assert.deepEqual(errors, []);
});

test("a PDF becomes a presentation with one slide per page", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="pdf2ppt"]');
  await page.setInputFiles("#file-input", env.scratchFile("deck.pdf", makePdf(3)));

  await openFinishedJob(page);
  assert.equal(await page.textContent("#result-content h3"), "PowerPoint presentation is ready");
  assert.match(await page.textContent("#result-content"), /3 slides created/);
  const { saved, suggested } = await download(page, () => page.click("#result-content .save-row button"), "deck.pptx");
  assert.equal(suggested, "Bexlo-PDF-to-PowerPoint.pptx");
  const slides = zipNames(saved).filter((name) => /^ppt\/slides\/slide\d+\.xml$/.test(name));
  assert.equal(slides.length, 3);
  assert.deepEqual(errors, []);
});

test("pasted Markdown becomes a Word file that the preview shows", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="md2word"]');
  await page.fill("#text-input", "# Haftalık rapor\n\nBu hafta **üç** iş bitti.");
  await page.click("#text-submit");

  await openFinishedJob(page);
  const preview = page.locator("#result-content .docx-preview");
  await preview.locator("h1").waitFor({ timeout: 30000 });
  assert.equal(await preview.locator("h1").textContent(), "Haftalık rapor");
  assert.equal(await preview.locator("strong").textContent(), "üç");
  const { saved } = await download(page, () => page.click("#result-content .save-row button"), "report.docx");
  const text = execFileSync("pandoc", ["-f", "docx", "-t", "plain", saved], { encoding: "utf8" });
  assert.match(text, /Bu hafta üç iş bitti\./);
  assert.deepEqual(errors, []);
});

test("text recognition shows the text and offers the searchable PDF", async () => {
  const page_ = env.scratchFile("scan.xhtml", '<html><body style="font-family: sans-serif; font-size: 16pt"><p>Kısa bir deneme yazısı.</p></body></html>');
  const scan = path.join(env.scratch, "scan.png");
  execFileSync("mutool", ["draw", "-q", "-r", "100", "-o", scan, page_, "1"]);
  const { page, errors } = await open();
  await page.click('[data-tool="ocr"]');
  await page.setInputFiles("#file-input", scan);

  await openFinishedJob(page);
  assert.equal((await page.inputValue("#result-content .raw-markdown")).trim(), "Kısa bir deneme yazısı.");
  assert.equal((await page.textContent("#result-content .markdown-box")).trim(), "Kısa bir deneme yazısı.");
  const link = page.locator("#result-content a", { hasText: "Download Searchable PDF" });
  const { saved } = await download(page, () => link.click(), "scan.pdf");
  const layer = execFileSync("mutool", ["draw", "-q", "-F", "txt", saved], { encoding: "utf8" });
  assert.match(layer, /Kısa bir deneme yazısı\./);
  assert.deepEqual(errors, []);
});
