// PDF to Word in the browser: upload, job card, the result view's preview
// of the Word file, and its download.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { useStack, openPage, withoutSavePicker, makePdf } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-pdf2word-" });

test("a two-page PDF becomes a Word file that the page previews and saves", async () => {
  // As in a plain browser: no host bridge, no save-file picker.
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  const input = env.scratchFile("letter.pdf", makePdf(2));

  await page.click('[data-tool="pdf2word"]');
  await page.setInputFiles("#file-input", input);
  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  assert.match(await card.textContent(), /letter\.pdf/);
  await card.locator(".job-state.success").waitFor({ timeout: 90000 });
  await card.locator(".job-view").click();
  await page.locator("#result-zone").waitFor({ state: "visible" });

  // The preview is the Word file read back by the page's DOCX reader.
  const preview = page.locator("#result-content .docx-preview");
  await page.waitForFunction(() => !/Loading preview/.test(document.querySelector(".docx-preview")?.textContent ?? "Loading preview"));
  const shown = await preview.textContent();
  assert.match(shown, /Page 1[\s\S]*Page 2/);
  assert.equal(await page.inputValue("#result-content .name-field"), "Bexlo-Output");

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.click("#result-content .save-row button"),
  ]);
  assert.equal(download.suggestedFilename(), "Bexlo-Output.docx");
  const saved = path.join(env.scratch, "saved.docx");
  await download.saveAs(saved);
  const text = execFileSync("pandoc", ["-f", "docx", "-t", "plain", saved], { encoding: "utf8" });
  assert.deepEqual(text.split(/\s+/).filter(Boolean), ["Page", "1", "Page", "2"]);
  assert.deepEqual(errors, []);
});
