// The eraser's result view: the comparison slider and download for every
// finished erase, and a short note in the interface's language when the
// worker had no network and filled with the classic method.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStack, launchBrowser, openPage } from "./harness.mjs";

let stack;
let browser;
let page;

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  ({ page } = await openPage(browser, stack.url, {
    before: () => {
      window.HostStartTool = async () => "OK";
    },
  }));
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function openErased(result) {
  const id = `erased-${Math.random().toString(16).slice(2)}`;
  await page.evaluate(({ id, result }) => {
    window.addJob(id, "magic_eraser", "photo.png");
    window.updateJob(id, "success", result);
  }, { id, result });
  await page.click("#nav-jobs");
  await page.locator(`[data-job="${id}"] .job-view`).click();
  await page.locator("#result-zone").waitFor({ state: "visible" });
}

test("a classic erase says so in both languages; a network erase shows no note", async () => {
  await openErased({ download_url: "/outputs/erased_a.png" });
  assert.equal(await page.locator("#result-content .compare-box").count(), 1);
  assert.equal(await page.locator("#result-content .hint").count(), 0);

  await openErased({ download_url: "/outputs/erased_b.png", engine: "classic" });
  assert.equal(await page.locator("#result-content .compare-box").count(), 1);
  assert.equal(await page.textContent("#result-content .hint"),
    "Erased with the classic method: the AI inpainting model is not installed.");

  await page.click("#lang-toggle");
  await openErased({ download_url: "/outputs/erased_c.png", engine: "classic" });
  assert.equal(await page.textContent("#result-content .hint"),
    "Klasik yöntemle silindi: yapay zekâ boyama modeli yüklü değil.");
});
