// The page's frame: first start, language, theme and the settings dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage } from "./harness.mjs";

const env = useStack();

const headings = (page) => page.locator(".category-title").allTextContents();
const liveCard = (page) => page.locator('[data-tool="live_transcribe"]');

test("first start is English and dark, and the language toggle goes there and back", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  assert.equal(await page.title(), "bexlo");
  assert.equal(await page.textContent("#lang-toggle"), "EN");
  assert.equal(await page.evaluate(() => document.body.classList.contains("light-mode")), false);
  assert.equal(await page.getAttribute("#theme-icon", "class"), "ph ph-sun");
  assert.equal(await page.evaluate(() => document.body.style.background || getComputedStyle(document.body).backgroundColor), "rgb(5, 7, 10)");
  assert.deepEqual(await headings(page), ["PDF", "Text", "Image", "Media", "Security", "Excel"]);
  assert.equal(await page.locator(".tool-card").count(), 35);

  await page.click("#lang-toggle");
  assert.equal(await page.textContent("#lang-toggle"), "TR");
  assert.deepEqual(await headings(page), ["PDF", "Metin", "Görsel", "Medya", "Güvenlik", "Excel"]);
  assert.equal(await page.textContent('[data-tool="merge_pdf"] .tool-title'), "PDF Birleştir");
  assert.equal(await page.textContent(".nav-jobs-label"), "İşlemler");
  assert.equal(await liveCard(page).locator(".tool-title").textContent(), "Live Transcription");
  assert.equal(await liveCard(page).locator(".tool-desc").textContent(),
    "Transcribe and diarize live audio streams in near real-time.");

  await page.click("#lang-toggle");
  assert.equal(await page.textContent("#lang-toggle"), "EN");
  assert.deepEqual(await headings(page), ["PDF", "Text", "Image", "Media", "Security", "Excel"]);
  assert.equal(await page.textContent(".nav-jobs-label"), "Jobs");
  assert.equal(await page.evaluate(() => localStorage.getItem("bexlo_lang")), "en");
  // The Jobs link keeps its badge through the relabelling.
  assert.equal(await page.locator("#nav-jobs #jobs-badge").count(), 1);
  assert.deepEqual(errors, []);
});

test("a stored light theme and Turkish language apply at load", async () => {
  const { page } = await openPage(env.browser, env.stack.url, {
    before: () => {
      localStorage.setItem("theme", "light");
      localStorage.setItem("bexlo_lang", "tr");
    },
  });
  assert.equal(await page.evaluate(() => document.body.classList.contains("light-mode")), true);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(247, 248, 250)");
  assert.equal(await page.getAttribute("#theme-icon", "class"), "ph ph-moon");
  assert.equal(await page.textContent("#lang-toggle"), "TR");
  await page.click("#theme-toggle");
  assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
});

test("the settings dialog checks the backend, and reports it down once the orchestrator is stopped", async () => {
  const { page } = await openPage(env.browser, env.stack.url);
  await page.click("#nav-settings");
  await page.locator("#settings-status", { hasText: "Backend is running" }).waitFor();
  assert.equal(await page.inputValue("#settings-lang"), "en");

  await page.selectOption("#settings-lang", "tr");
  assert.equal(await page.textContent("#settings-heading"), "Ayarlar");
  await page.selectOption("#settings-lang", "en");

  // Closing by a click on the dimmed backdrop.
  await page.mouse.click(10, 10);
  assert.equal(await page.locator("#settings-dialog").isHidden(), true);

  await env.stack.stop();
  await page.click("#nav-settings");
  await page.locator("#settings-status", { hasText: "Backend is not responding" }).waitFor();
  await page.click("#settings-close");
  assert.equal(await page.locator("#settings-dialog").isHidden(), true);
});
