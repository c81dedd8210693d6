// The jobs panel against a real stack: jobs that outlive a reload, uploads
// that finish while the user does something else, and a worker that cannot
// be started.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { useStack, openPage, makePdf } from "./harness.mjs";

// This stack's workers are the PDF page tools alone, so that a tool whose
// worker cannot be started exists however many workers the build makes.
const workers = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-jobs-workers-"));
for (const name of ["worker-merge", "worker-split"]) {
  symlinkSync(path.join(process.env.BEXLO_WORKER_BIN_DIR, name), path.join(workers, name));
}
after(() => rmSync(workers, { recursive: true, force: true }));

const env = useStack({ scratchPrefix: "bexlo-e2e-jobs-", stackEnv: { BEXLO_WORKER_BIN_DIR: workers } });

const pdfFile = (name, pages) => env.scratchFile(name, makePdf(pages));

const open = (options) => openPage(env.browser, env.stack.url, options);

async function submitSplit(page, name, pages, points) {
  await page.click("#nav-tools");
  await page.click('[data-tool="split_pdf"]');
  await page.setInputFiles("#split-input", pdfFile(name, pages));
  await page.fill("#split-pages", points);
  await page.click("#split-submit");
}

test("jobs outlive a reload and show in a second tab; expired records are dropped", async () => {
  const { page, context } = await open();
  await submitSplit(page, "kept.pdf", 6, "3");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  const id = await page.evaluate(() => window.bexloState.jobs[0].id);

  await page.reload();
  await page.waitForFunction(() => typeof window.showResult === "function");
  await page.click("#nav-jobs");
  const card = page.locator(`[data-job="${id}"]`);
  assert.equal(await card.locator(".job-file-name").textContent(), "kept.pdf");
  await card.locator(".job-state.success").waitFor({ timeout: 90000 });
  await card.locator(".job-view").click();
  assert.equal(await page.textContent("#workspace-title"), "Split PDF (Result)");
  assert.equal(await page.locator("#result-content a", { hasText: "Download ZIP File" }).count(), 1);

  // A second tab of the page knows the job and its result.
  const second = await context.newPage();
  await second.goto(env.stack.url);
  await second.waitForFunction(() => typeof window.showResult === "function");
  await second.click("#nav-jobs");
  await second.locator(`[data-job="${id}"] .job-view`).click();
  assert.equal(await second.textContent("#workspace-title"), "Split PDF (Result)");

  // A record older than six hours is gone at the next load, from the list and the storage.
  await page.evaluate(() => {
    const jobs = JSON.parse(localStorage.getItem("bexlo_jobs"));
    jobs.push({ ...jobs[0], id: "old-task", startedAt: Date.now() - 6 * 60 * 60 * 1000 - 60000 });
    localStorage.setItem("bexlo_jobs", JSON.stringify(jobs));
  });
  await page.reload();
  await page.waitForFunction(() => typeof window.showResult === "function");
  assert.deepEqual(await page.evaluate(() => window.bexloState.jobs.map((job) => job.id)), [id]);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("bexlo_jobs")).map((job) => job.id)), [id]);
  await second.close();
});

test("an upload answered while the user works in another tool leaves that tool as it is", async () => {
  const { page, dialogs } = await open();
  // The orchestrator's answers to split uploads wait until the test lets them through.
  const held = [];
  let arrived = () => {};
  await page.route("**/tasks/split-pdf", (route) => {
    held.push(route);
    arrived();
  });
  const release = async (count) => {
    if (held.length < count) await new Promise((resolve) => { arrived = resolve; });
    await held[count - 1].continue();
  };

  await submitSplit(page, "big.pdf", 8, "4");
  await page.locator("#processing-zone").waitFor({ state: "visible" });
  await page.click("#back-btn");
  await page.click('[data-tool="merge_pdf"]');
  await page.setInputFiles("#merge-input", [pdfFile("m1.pdf", 1), pdfFile("m2.pdf", 1), pdfFile("m3.pdf", 1)]);
  await release(1);
  await page.locator("#jobs-badge", { hasText: "1" }).waitFor();
  await page.locator(".toast", { hasText: "Split PDF started. Check Jobs panel." }).waitFor();
  assert.equal(await page.textContent("#workspace-title"), "Merge PDFs");
  assert.equal(await page.locator("#catalogue").isHidden(), true);
  assert.deepEqual(await page.locator("#merge-list .merge-name").allTextContents(), ["m1.pdf", "m2.pdf", "m3.pdf"]);
  // The user's focus stays where it was.
  assert.equal(await page.evaluate(() => document.activeElement.closest(".toast")), null);

  // A refusal that arrives after the user moved on is a toast, not an error view over their work.
  await page.click("#nav-tools");
  await submitSplit(page, "refused.pdf", 3, "5,a");
  await page.locator("#processing-zone").waitFor({ state: "visible" });
  await page.click("#back-btn");
  await page.click('[data-tool="merge_pdf"]');
  await page.setInputFiles("#merge-input", [pdfFile("n1.pdf", 1), pdfFile("n2.pdf", 1)]);
  await release(2);
  await page.locator(".toast.warning", { hasText: "Invalid split pages format. Please provide comma separated numbers." }).waitFor();
  assert.equal(await page.locator("#result-zone").isHidden(), true);
  assert.deepEqual(await page.locator("#merge-list .merge-name").allTextContents(), ["n1.pdf", "n2.pdf"]);
  assert.deepEqual(dialogs, []);
});

test("a task whose worker cannot start shows the reason on its card, no creeping bar, and can be dismissed", async () => {
  const { page } = await open();
  // This stack has no PowerPoint worker: the control server answers 500 with why.
  const deck = env.scratchFile("slides.pptx", "not really a presentation");
  // Counts the warnings shown, however short their stay.
  await page.evaluate(() => {
    window.warningsShown = [];
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) if (node.classList.contains("warning")) window.warningsShown.push(node.textContent);
      }
    }).observe(document.getElementById("toast-area"), { childList: true });
  });
  await page.click('[data-tool="ppt2pdf"]');
  await page.setInputFiles("#file-input", deck);
  await page.locator("#catalogue").waitFor({ state: "visible" });
  await page.locator(".toast.warning", { hasText: "The worker could not be started: HTTP 500" }).first().waitFor();

  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  await card.locator(".job-blocked").waitFor();
  assert.match(await card.locator(".job-reason").textContent(), /^HTTP 500: worker start failed: .*worker-ppt2pdf/);
  assert.equal(await card.locator(".progress-bar").count(), 0);
  assert.equal(await card.locator(".job-state").textContent(), "Processing");
  // It waits as PENDING at the next polls too, still without a bar.
  const id = await page.evaluate(() => window.bexloState.jobs[0].id);
  for (let poll = 0; poll < 2; poll++) {
    const answer = await page.waitForResponse((response) => response.url().endsWith(`/tasks/${id}`));
    assert.equal((await answer.json()).status, "PENDING");
  }
  assert.equal(await card.locator(".progress-bar").count(), 0);
  assert.equal(await card.locator(".job-blocked").count(), 1);
  // Both wakes of the submission failed alike, long before these polls: one warning said it.
  assert.equal((await page.evaluate(() => window.warningsShown)).length, 1);

  await card.locator(".job-dismiss").click();
  assert.equal(await page.locator(".job-card").count(), 0);
  assert.equal(await page.locator("#jobs-badge").isHidden(), true);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem("bexlo_jobs")).length), 0);
});

test("a quick result the user waited for opens by itself; once they moved on, its toast opens it", async () => {
  const { page } = await open();
  // Waited for on the catalogue: the result view comes up with no click.
  await submitSplit(page, "waited.pdf", 4, "2");
  await page.locator("#result-zone").waitFor({ state: "visible", timeout: 90000 });
  assert.equal(await page.textContent("#workspace-title"), "Split PDF (Result)");
  assert.equal(await page.locator("#result-content a", { hasText: "Download ZIP File" }).count(), 1);

  // Another tool opened meanwhile: the result waits behind the toast's button.
  await submitSplit(page, "moved-on.pdf", 4, "2");
  await page.click('[data-tool="merge_pdf"]');
  const toast = page.locator(".toast", { hasText: "Split PDF completed!" });
  await toast.waitFor({ timeout: 90000 });
  assert.equal(await page.textContent("#workspace-title"), "Merge PDFs");
  await toast.locator(".toast-open").click();
  await page.locator("#result-zone").waitFor({ state: "visible" });
  assert.equal(await page.textContent("#workspace-title"), "Split PDF (Result)");
  assert.equal(await page.isVisible("#jobs-panel.open"), false);
});
