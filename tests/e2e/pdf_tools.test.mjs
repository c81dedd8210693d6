// The PDF page tools end to end: page, orchestrator, queue and workers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync, readFileSync } from "node:fs";
import path from "node:path";
import { useStack, openPage, makePdf, pdfPageCount } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-files-" });

function pdfFile(name, pages) {
  const file = path.join(env.scratch, name);
  writeFileSync(file, makePdf(pages));
  return file;
}

// As in a plain browser: no host bridge, so the page wakes workers through
// the worker control server itself. Headless Chromium answers the save-file
// picker as if the user cancelled, so the pages here have none and the save
// routine takes its download path.
async function open() {
  return openPage(env.browser, env.stack.url, {
    arg: env.stack.controlUrl,
    before: (controlUrl) => {
      window.BEXLO_CONTROL_URL = controlUrl;
      Object.defineProperty(window, "showSaveFilePicker", { value: undefined });
    },
  });
}

// Follows the newest job in the jobs panel to completion and opens its result.
async function openFinishedJob(page) {
  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  await card.locator(".job-state.success").waitFor({ timeout: 90000 });
  await card.locator(".job-view").click();
  await page.locator("#result-zone").waitFor({ state: "visible" });
}

async function saveDownload(download, name) {
  const file = path.join(env.scratch, name);
  await download.saveAs(file);
  return file;
}

test("merging three PDFs through the merge list, following the job and saving the result", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="merge_pdf"]');
  await page.setInputFiles("#merge-input", [pdfFile("one.pdf", 1), pdfFile("two.pdf", 2), pdfFile("three.pdf", 3)]);
  assert.deepEqual(await page.locator("#merge-list .merge-name").allTextContents(), ["one.pdf", "two.pdf", "three.pdf"]);
  assert.equal(await page.textContent("#merge-add-label"), "Add PDF (3/10)");

  await page.click("#merge-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#jobs-badge"), "1");

  await openFinishedJob(page);
  assert.equal(await page.textContent("#workspace-title"), "Merge PDF's (Result)");
  assert.equal(await page.locator("#jobs-badge").isHidden(), true);
  assert.match(await page.getAttribute("#result-content iframe", "src"), /\/outputs\/.+\.pdf$/);
  assert.equal(await page.inputValue("#result-content .name-field"), "Bexlo-Output");

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.click("#result-content .save-row button"),
  ]);
  assert.equal(download.suggestedFilename(), "Bexlo-Output.pdf");
  assert.equal(pdfPageCount(await saveDownload(download, "merged.pdf")), 6);
  assert.deepEqual(errors, []);
});

test("splitting at \"5, 10\" gives a ZIP of three parts", async () => {
  const { page } = await open();
  await page.click('[data-tool="split_pdf"]');
  await page.setInputFiles("#split-input", pdfFile("twelve.pdf", 12));
  assert.equal(await page.textContent("#split-file-name"), "twelve.pdf");
  await page.fill("#split-pages", "5, 10");
  await page.click("#split-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });

  await openFinishedJob(page);
  const link = page.locator("#result-content a", { hasText: "Download ZIP File" });
  assert.equal(await link.getAttribute("download"), "split_pdf_results.zip");
  const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
  const zip = await saveDownload(download, "parts.zip");
  const names = execFileSync("python3", ["-c", "import sys, zipfile; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))", zip], { encoding: "utf8" })
    .trim().split("\n");
  assert.equal(names.length, 3);
});

test("removing pages 2 and 4 of five keeps three", async () => {
  const { page } = await open();
  await page.click('[data-tool="delete_pdf"]');
  await page.setInputFiles("#delete-input", pdfFile("five.pdf", 5));
  await page.fill("#delete-pages", "2, 4");
  await page.click("#delete-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });

  await openFinishedJob(page);
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.click("#result-content .save-row button"),
  ]);
  assert.equal(pdfPageCount(await saveDownload(download, "kept.pdf")), 3);

  // The page removal form keeps its choice for the next time.
  await page.click("#back-to-tools");
  await page.click('[data-tool="delete_pdf"]');
  assert.equal(await page.textContent("#delete-file-name"), "five.pdf");
  assert.equal(await page.inputValue("#delete-pages"), "2, 4");
});

test("a refused split shows the orchestrator's reason", async () => {
  const { page } = await open();
  await page.click('[data-tool="split_pdf"]');
  await page.setInputFiles("#split-input", pdfFile("refused.pdf", 3));
  await page.fill("#split-pages", "5,a");
  await page.click("#split-submit");
  await page.locator("#result-zone").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#result-title"), "Error Occurred");
  assert.equal(await page.textContent("#result-content"), "Invalid split pages format. Please provide comma separated numbers.");
  assert.equal(await page.locator(".job-card").count(), 0);
});
