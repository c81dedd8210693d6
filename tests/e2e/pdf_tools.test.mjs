// The PDF page tools end to end: page, orchestrator, queue and workers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker, makePdf, pdfPageCount, dropFile } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-files-" });

const pdfFile = (name, pages) => env.scratchFile(name, makePdf(pages));

// As in a plain browser: no host bridge, so the page wakes workers through
// the worker control server itself, at the address the orchestrator's
// settings script gives (the stack runs on ports of its own). Headless
// Chromium answers the save-file picker as if the user cancelled, so the
// pages here have none and the save routine takes its download path.
async function open() {
  const opened = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  opened.wakes = [];
  opened.page.on("request", (request) => {
    if (request.url().includes("/start-worker")) opened.wakes.push(request.url());
  });
  return opened;
}

// Every wake went to this stack's worker control server and none failed.
async function assertWakesReachedTheStack({ page, wakes }) {
  assert.ok(wakes.length > 0, "the page woke no worker");
  for (const url of wakes) assert.ok(url.startsWith(`${env.stack.controlUrl}/start-worker?name=`), url);
  assert.equal(await page.locator(".toast.warning").count(), 0);
}

async function saveDownload(download, name) {
  const file = path.join(env.scratch, name);
  await download.saveAs(file);
  return file;
}

test("merging three PDFs through the merge list, following the job and saving the result", async () => {
  const opened = await open();
  const { page, errors } = opened;
  await page.click('[data-tool="merge_pdf"]');
  await page.setInputFiles("#merge-input", [pdfFile("one.pdf", 1), pdfFile("two.pdf", 2), pdfFile("three.pdf", 3)]);
  assert.deepEqual(await page.locator("#merge-list .merge-name").allTextContents(), ["one.pdf", "two.pdf", "three.pdf"]);
  assert.equal(await page.textContent("#merge-add-label"), "Add PDF (3/10)");

  await page.click("#merge-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  // One job is registered; on a busy machine it may have finished already,
  // so the running count may be 1 or 0.
  assert.equal(await page.locator("#jobs-list .job-card").count(), 1);
  assert.match(await page.textContent("#jobs-badge"), /^[01]$/);

  await openFinishedJob(page);
  await assertWakesReachedTheStack(opened);
  assert.equal(await page.textContent("#workspace-title"), "Merge PDFs (Result)");
  // The zone's title says it once; the view does not repeat it.
  assert.equal(await page.locator("#result-zone", { hasText: "Processing Complete!" }).count(), 1);
  assert.equal(await page.locator("#result-content", { hasText: "Processing Complete!" }).count(), 0);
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

test("splitting at \"5, 10\" gives a ZIP of three parts, saved as split_pdf_results.zip", async () => {
  const opened = await open();
  const { page } = opened;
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
  assert.equal(download.suggestedFilename(), "split_pdf_results.zip");
  await assertWakesReachedTheStack(opened);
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
  assert.equal(await page.locator("#result-content", { hasText: "Processing Complete!" }).count(), 0);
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

// Follows the newest job until it has failed and returns its card.
async function failedCard(page) {
  if (!(await page.locator("#jobs-panel.open").count())) await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  await card.locator(".job-state.failed").waitFor({ timeout: 90000 });
  return card;
}

const taskRecord = async (page, id) => (await page.request.get(`${env.stack.url}/tasks/${id}`)).json();
const newestJobId = (page) => page.evaluate(() => window.bexloState.jobs[0].id);

test("a failed task and a record that reports a failure show the message on the card and in the error view", async () => {
  const { page } = await open();
  // A file named .pdf that is none: the worker's PDF library fails on it.
  const damaged = env.scratchFile("damaged.pdf", "this is no PDF at all\n");
  await page.click('[data-tool="split_pdf"]');
  await page.setInputFiles("#split-input", damaged);
  await page.fill("#split-pages", "1");
  await page.click("#split-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  let card = await failedCard(page);
  const record = await taskRecord(page, await newestJobId(page));
  assert.equal(record.status, "FAILURE");
  assert.ok(record.error.length > 0);
  assert.equal(await card.locator(".job-error").textContent(), record.error);
  await card.locator(".job-view").click();
  assert.equal(await page.textContent("#result-title"), "Error Occurred");
  assert.equal(await page.textContent("#result-content"), record.error);
  assert.equal(await page.locator("#drop-zone").isHidden(), true);

  // Removing every page: the task succeeds with a record that names the error.
  await page.click("#back-to-tools");
  await page.click('[data-tool="delete_pdf"]');
  await page.setInputFiles("#delete-input", pdfFile("all.pdf", 3));
  await page.fill("#delete-pages", "1-3");
  await page.click("#delete-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  card = await failedCard(page);
  assert.equal((await taskRecord(page, await newestJobId(page))).status, "SUCCESS");
  assert.equal(await card.locator(".job-error").textContent(), "Error: Cannot delete all pages.");
  assert.equal(await card.locator(".job-state").textContent(), "FAILED");
  await card.locator(".job-view").click();
  assert.equal(await page.textContent("#result-title"), "Error Occurred");
  assert.match(await page.getAttribute("#result-icon", "class"), /ph-warning-circle/);
  assert.equal(await page.textContent("#result-content"), "Error: Cannot delete all pages.");
  assert.equal(await page.locator("#result-content pre, #result-content iframe").count(), 0);
  // The view is the error alone, without the tool's form beside it.
  assert.equal(await page.locator("#drop-zone").isHidden(), true);
});

test("page lists that change nothing are said so, a malformed item is named, and nothing is sent", async () => {
  const { page } = await open();
  const sent = [];
  page.on("request", (request) => {
    if (request.method() === "POST") sent.push(request.url());
  });
  const cases = [
    ["delete_pdf", "#delete-input", "#delete-pages", "#delete-submit", "#delete-file-pages", "0", /nothing would be removed/],
    ["delete_pdf", "#delete-input", "#delete-pages", "#delete-submit", "#delete-file-pages", "10-2", /nothing would be removed/],
    ["delete_pdf", "#delete-input", "#delete-pages", "#delete-submit", "#delete-file-pages", "6, 9-12", /document's 5 pages/],
    ["delete_pdf", "#delete-input", "#delete-pages", "#delete-submit", "#delete-file-pages", "5,a", /^Not a page number or a range of pages: a$/],
    ["delete_pdf", "#delete-input", "#delete-pages", "#delete-submit", "#delete-file-pages", "2, -3, 1-2-3", /^Not a page number or a range of pages: -3, 1-2-3$/],
    ["split_pdf", "#split-input", "#split-pages", "#split-submit", "#split-file-pages", "0", /whole file unchanged/],
    ["split_pdf", "#split-input", "#split-pages", "#split-submit", "#split-file-pages", "-3", /whole file unchanged/],
    ["split_pdf", "#split-input", "#split-pages", "#split-submit", "#split-file-pages", "5, 7", /document's 5 pages/],
  ];
  const five = pdfFile("five-pages.pdf", 5);
  for (const [tool, input, field, submit, pages, value, expected] of cases) {
    await page.click("#nav-tools");
    await page.click(`[data-tool="${tool}"]`);
    await page.setInputFiles(input, five);
    await page.locator(pages, { hasText: "5 pages" }).waitFor();
    await page.fill(field, value);
    await page.click(submit);
    await page.locator("#result-zone").waitFor({ state: "visible" });
    assert.match(await page.textContent("#result-content"), expected, `${tool} "${value}"`);
    assert.notEqual(await page.textContent("#result-title"), "Processing Complete!");
  }
  assert.deepEqual(sent, []);
  assert.equal(await page.evaluate(() => window.bexloState.jobs.length), 0);
});

test("a file dropped on Split or Remove Pages joins its form, and Enter in the pages field submits", async () => {
  const { page, dialogs } = await open();
  // The jobs stay pending for the page, so no quick result opens by itself
  // and takes the focus from the toast this test presses Enter on.
  await page.route("**/tasks/*", (route) => (route.request().method() === "GET"
    ? route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ status: "PENDING" }) })
    : route.continue()));
  for (const [tool, name, pages, field] of [["split_pdf", "#split-file-name", "#split-file-pages", "#split-pages"],
    ["delete_pdf", "#delete-file-name", "#delete-file-pages", "#delete-pages"]]) {
    await page.click(`[data-tool="${tool}"]`);
    await dropFile(page, "#drop-zone", `dropped-${tool}.pdf`, makePdf(4));
    assert.equal(await page.textContent(name), `dropped-${tool}.pdf`);
    await page.locator(pages, { hasText: "4 pages" }).waitFor();
    await page.fill(field, "2");
    await page.press(field, "Enter");
    await page.locator("#catalogue").waitFor({ state: "visible" });
    assert.equal(await page.evaluate(() => window.bexloState.jobs[0].inputName), `dropped-${tool}.pdf`);
    // Focus is on the new job's toast, which leads into the jobs panel.
    assert.equal(await page.evaluate(() => document.activeElement.closest(".toast") !== null), true);
    assert.match(await page.evaluate(() => document.activeElement.textContent), /started\. Check Jobs panel\./);
  }
  await page.keyboard.press("Enter");
  await page.locator("#jobs-panel.open").waitFor();
  await page.keyboard.press("Escape");
  await page.locator("#jobs-panel:not(.open)").waitFor({ state: "attached" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "nav-jobs");
  assert.deepEqual(dialogs, []);
});

test("merge rows show page counts and first-page thumbnails and are reordered by dragging; the merge keeps that order", async () => {
  const { page, dialogs } = await open();
  await page.click('[data-tool="merge_pdf"]');
  await page.setInputFiles("#merge-input", [pdfFile("a1.pdf", 1), pdfFile("b2.pdf", 2), pdfFile("c3.pdf", 3)]);
  await page.waitForFunction(() => [...document.querySelectorAll("#merge-list .merge-pages")].every((node) => node.textContent));
  assert.deepEqual(await page.locator("#merge-list .merge-pages").allTextContents(), ["1 page", "2 pages", "3 pages"]);
  await page.waitForFunction(() => document.querySelectorAll("#merge-list img.merge-thumb-img").length === 3);
  assert.ok((await page.getAttribute("#merge-list img.merge-thumb-img >> nth=0", "src")).startsWith("data:image/png"));

  // Each row sits in the middle of the zone, its remove button beside the row's box.
  const list = await page.locator("#merge-list").boundingBox();
  const zone = await page.locator("#zone-merge").boundingBox();
  assert.ok(Math.abs(list.x + list.width / 2 - (zone.x + zone.width / 2)) < 2);
  const row = await page.locator("#merge-list .merge-row >> nth=0").boundingBox();
  const remove = await page.locator("#merge-list .merge-remove >> nth=0").boundingBox();
  assert.ok(remove.x >= row.x + row.width, "remove button outside the row box");

  await page.locator("#merge-list .merge-item >> nth=2").dragTo(page.locator("#merge-list .merge-item >> nth=0"));
  assert.deepEqual(await page.locator("#merge-list .merge-name").allTextContents(), ["c3.pdf", "a1.pdf", "b2.pdf"]);
  assert.deepEqual(await page.locator("#merge-list .merge-pos").allTextContents(), ["1", "2", "3"]);
  // The keyboard moves a focused row too.
  await page.locator("#merge-list .merge-item >> nth=1").focus();
  await page.keyboard.press("Alt+ArrowDown");
  assert.deepEqual(await page.locator("#merge-list .merge-name").allTextContents(), ["c3.pdf", "b2.pdf", "a1.pdf"]);
  assert.deepEqual(dialogs, []);

  await page.click("#merge-submit");
  await page.locator("#catalogue").waitFor({ state: "visible" });
  await openFinishedJob(page);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const merged = await saveDownload(download, "ordered.pdf");
  const text = execFileSync("mutool", ["draw", "-F", "txt", "-o", "-", merged], { encoding: "utf8" });
  assert.deepEqual(text.match(/Page \d+/g), ["Page 1", "Page 2", "Page 3", "Page 1", "Page 2", "Page 1"]);
});

test("chosen file names stay through a language switch while the empty pick areas follow it", async () => {
  const { page } = await open();
  await page.click('[data-tool="video_concat"]');
  await page.setInputFiles("#outro-main-input", { name: "main.mp4", mimeType: "video/mp4", buffer: Buffer.from("not played") });
  await page.click("#lang-toggle");
  assert.equal(await page.textContent("#outro-main-name"), "main.mp4");
  assert.equal(await page.textContent("#outro-end-name"), "Tıklayın veya sürükleyip bırakın");
  await page.click('#nav-tools');
  await page.click('[data-tool="split_pdf"]');
  assert.equal(await page.textContent("#split-file-name"), "Göz atmak için tıklayın");
  await page.setInputFiles("#split-input", pdfFile("named.pdf", 2));
  await page.click("#lang-toggle");
  assert.equal(await page.textContent("#split-file-name"), "named.pdf");
  assert.equal(await page.textContent("#split-submit"), " Split PDF Now");
});
