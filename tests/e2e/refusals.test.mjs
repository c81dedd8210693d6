// Refusals of the orchestrator reach the user in its own words, for the
// generic tool flow and the forms alike; this stack takes uploads of at most
// 64 KiB so that "upload is too large" can be met with small files.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage, makePdf } from "./harness.mjs";

const LIMIT = 64 * 1024;
const env = useStack({ scratchPrefix: "bexlo-e2e-refusals-", stackEnv: { BEXLO_MAX_UPLOAD_BYTES: String(LIMIT) } });

// A PDF over the limit: a small one with a long comment after its end.
const bigPdf = (name) => env.scratchFile(name, Buffer.concat([makePdf(3), Buffer.from(`%${"x".repeat(LIMIT + 1024)}\n`)]));

async function errorView(page) {
  await page.locator("#result-zone").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#result-title"), "Error Occurred");
  return page.textContent("#result-content");
}

test("the generic tool flow shows the orchestrator's detail", async () => {
  const { page } = await openPage(env.browser, env.stack.url);
  const cases = [
    ["ppt2pdf", env.scratchFile("notes.txt", "plain text"), "Only PPT or PPTX files are supported"],
    ["pdf2word", bigPdf("big-word.pdf"), "upload is too large"],
  ];
  for (const [tool, file, detail] of cases) {
    await page.click("#nav-tools");
    await page.click(`[data-tool="${tool}"]`);
    await page.setInputFiles("#file-input", file);
    assert.equal(await errorView(page), detail, tool);
  }
  assert.equal(await page.locator(".job-card").count(), 0);
});

test("the merge, split and page removal forms show \"upload is too large\"", async () => {
  const { page } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="merge_pdf"]');
  await page.setInputFiles("#merge-input", [bigPdf("big-a.pdf"), env.scratchFile("small.pdf", makePdf(1))]);
  await page.click("#merge-submit");
  assert.equal(await errorView(page), "upload is too large");

  for (const [tool, input, field, submit] of [["split_pdf", "#split-input", "#split-pages", "#split-submit"],
    ["delete_pdf", "#delete-input", "#delete-pages", "#delete-submit"]]) {
    await page.click("#nav-tools");
    await page.click(`[data-tool="${tool}"]`);
    await page.setInputFiles(input, bigPdf(`big-${tool}.pdf`));
    await page.fill(field, "1");
    await page.click(submit);
    assert.equal(await errorView(page), "upload is too large", tool);
  }
  assert.equal(await page.locator(".job-card").count(), 0);
});
