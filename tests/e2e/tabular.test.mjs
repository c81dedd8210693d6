// The tabular tools in the browser. Text to Excel: columns typed as rows or
// pasted as key: value lines, the table preview of the finished job, and the
// workbook it offers for download. The table generator: its card reaches
// its worker, which runs the random-weight test model from the hub cache;
// that model's answers are no table, and the job card says so.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";

const hubHome = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-hub-"));
const snapshot = path.join(hubHome, "hub", "models--Qwen--Qwen2.5-Coder-1.5B-Instruct-GGUF", "snapshots", "main");
mkdirSync(snapshot, { recursive: true });
copyFileSync(process.env.BEXLO_CLOSING_GGUF, path.join(snapshot, "qwen2.5-coder-1.5b-instruct-q4_k_m.gguf"));
after(() => rmSync(hubHome, { recursive: true, force: true }));

const env = useStack({ scratchPrefix: "bexlo-e2e-tabular-", stackEnv: { HF_HOME: hubHome, HF_HUB_OFFLINE: "1" } });

async function open() {
  return openPage(env.browser, env.stack.url, { before: withoutSavePicker });
}

async function previewTable(page) {
  const table = page.locator("#result-content .preview-table");
  await table.waitFor({ timeout: 30000 });
  const headers = await table.locator("thead th").allTextContents();
  const rows = [];
  for (const row of await table.locator("tbody tr").all()) rows.push(await row.locator("td").allTextContents());
  return { headers, rows };
}

// The texts of the workbook's cells, as the sheet's shared strings hold them.
function workbookTexts(file) {
  const script = [
    "import re, sys, zipfile",
    "xml = zipfile.ZipFile(sys.argv[1]).read('xl/sharedStrings.xml').decode('utf-8')",
    "print('|'.join(re.findall(r'<t[^>]*>([^<]*)</t>', xml)))",
  ].join("\n");
  return execFileSync("python3", ["-c", script, file], { encoding: "utf8" }).trim().split("|");
}

test("columns typed as rows become a workbook with a preview", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="text2excel"]');
  await page.fill("#rows-list .excel-row:nth-child(1) .col-name", "Şehir");
  await page.fill("#rows-list .excel-row:nth-child(1) .col-values", "Ankara, İzmir");
  await page.click("#add-row-btn");
  await page.fill("#rows-list .excel-row:nth-child(2) .col-name", "Nüfus");
  await page.fill("#rows-list .excel-row:nth-child(2) .col-values", "5");
  await page.click("#gen-excel-btn");

  await openFinishedJob(page);
  assert.deepEqual(await previewTable(page), { headers: ["Şehir", "Nüfus"], rows: [["Ankara", "5"], ["İzmir", ""]] });
  const link = page.locator("#result-content a.btn-primary");
  assert.match(await link.getAttribute("href"), /\/outputs\/[0-9a-f-]{36}\.xlsx$/);
  const [file] = await Promise.all([page.waitForEvent("download"), link.click()]);
  const saved = path.join(env.scratch, "cities.xlsx");
  await file.saveAs(saved);
  assert.equal(file.suggestedFilename(), "Sheet1.xlsx");  // the sheet's name, not the task id
  assert.deepEqual(workbookTexts(saved).sort(), ["Şehir", "Nüfus", "Ankara", "5", "İzmir"].sort());
  assert.deepEqual(errors, []);
});

test("pasted key: value lines work the same, and text without keys fails the job", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="text2excel"]');
  await page.fill("#text-input", "a:b:c\nno colon\nx: 1, 2");
  await page.click("#text-submit");
  await openFinishedJob(page);
  assert.deepEqual(await previewTable(page), { headers: ["a", "x"], rows: [["b:c", "1"], ["", "2"]] });

  const again = await open();
  await again.page.click('[data-tool="text2excel"]');
  await again.page.fill("#text-input", "just words");
  await again.page.click("#text-submit");
  await again.page.click("#nav-jobs");
  const card = again.page.locator(".job-card").first();
  await card.locator(".job-state.failed").waitFor({ timeout: 90000 });
  assert.match(await card.textContent(), /No valid key:value pairs found in the text\./);
  assert.deepEqual(errors, []);
  assert.deepEqual(again.errors, []);
});

test("the table generator's card runs its model and shows why no table came", async () => {
  const { page, errors } = await open();
  await page.click('[data-tool="table_generator"]');
  await page.fill("#text-input", "Ad ve Puan sütunları, Ali 3 iki kez");
  await page.click("#text-submit");
  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  await card.locator(".job-state.failed").waitFor({ timeout: 90000 });
  assert.match(await card.textContent(), /Table Generation failed: The generated table has no headers\./);
  assert.deepEqual(errors, []);
});
