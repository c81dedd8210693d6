// The page's frame: first start, language, theme and the settings dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage, makePdf } from "./harness.mjs";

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
  assert.equal(await liveCard(page).locator(".tool-title").textContent(), "Canlı Deşifre");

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

test("the page gets its icon and the stack's worker control address from the orchestrator, with no missing file", async () => {
  const missing = [];
  const context = await env.browser.newContext();
  const page = await context.newPage();
  page.on("response", (response) => {
    if (response.status() >= 400) missing.push(`${response.status()} ${response.url()}`);
  });
  await page.goto(env.stack.url);
  await page.waitForFunction(() => typeof window.showResult === "function");
  assert.equal(await page.evaluate(() => window.BEXLO_CONTROL_URL), env.stack.controlUrl);
  for (const name of ["/favicon.ico", "/favicon.svg"]) {
    const icon = await page.request.get(env.stack.url + name);
    assert.equal(icon.status(), 200, name);
    assert.equal(icon.headers()["content-type"], "image/svg+xml");
  }
  assert.equal(await page.evaluate(() => document.querySelector('link[rel="icon"]').href), `${env.stack.url}/favicon.svg`);
  assert.deepEqual(missing, []);
  await context.close();
});

test("toasts follow the theme", async () => {
  const { page } = await openPage(env.browser, env.stack.url, { before: () => localStorage.setItem("theme", "light") });
  await page.evaluate(() => window.showToast("Saved", "check-circle"));
  const light = await page.locator(".toast").evaluate((toast) => [getComputedStyle(toast).backgroundColor, getComputedStyle(toast).color]);
  assert.deepEqual(light, ["rgb(255, 255, 255)", "rgb(17, 24, 39)"]);
  await page.click("#theme-toggle");
  const dark = await page.locator(".toast").evaluate((toast) => [getComputedStyle(toast).backgroundColor, getComputedStyle(toast).color]);
  assert.deepEqual(dark, ["rgb(11, 15, 23)", "rgb(255, 255, 255)"]);
});

// Words that are the same in both languages by nature: the brand, file
// formats and sizes, product and site names, the labels of the personal data
// types (Turkish in both languages), the voices' names, the language chooser
// naming each language in its own words, the system's clock (AM, PM), the
// file names the tour uses, and words both languages write alike ("Worker"
// and "Outro" as the Turkish texts use them, "Video", "Web", "Logo",
// "Normal", the Turkish "at" of "Göz At" and the column example "ad").
const SAME_IN_BOTH = new Set([
  "bexlo", "pdf", "pdfs", "word", "excel", "powerpoint", "markdown", "webp", "jpg", "png", "ocr", "zip", "mp", "mkv",
  "mov", "avi", "txt", "srt", "md", "docx", "ppt", "pptx", "log", "wav", "mb", "gb", "iban", "tc", "no", "kvkk", "whisper", "crf",
  "en", "tr", "english", "türkçe", "am", "pm", "rapor", "notlar",
  "telefon", "posta", "kredi", "kartı", "isim", "soyisim", "adres", "diğer", "hassas", "veriler",
  "ahmet", "emel", "aria", "guy", "klaus", "conrad", "denise", "https", "http",
  "worker", "outro", "video", "web", "logo", "normal", "at", "ad",
]);

// What the user can read: visible text, the options of visible selects,
// placeholders, labels for assistive technology and tooltips, and alerts.
function readTexts(page) {
  return page.evaluate(() => {
    const shown = (node) => node.checkVisibility({ visibilityProperty: true });
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const parent = node.parentElement;
      // The live transcription card keeps its English texts in both languages.
      if (!text || parent.closest('script, style, [data-tool="live_transcribe"]')) continue;
      const owner = parent.tagName === "OPTION" ? parent.closest("select") : parent;
      if (owner && shown(owner)) texts.push(text);
    }
    for (const node of document.querySelectorAll("[placeholder], [aria-label], [title]")) {
      if (!shown(node) || node.closest('[data-tool="live_transcribe"]')) continue;
      for (const name of ["placeholder", "aria-label", "title"]) if (node.getAttribute(name)) texts.push(node.getAttribute(name));
    }
    return texts;
  });
}

// Goes through the catalogue, every tool, the jobs panel with its kinds of
// cards, result and error views, the settings dialog and the alerts.
async function tourTexts(lang) {
  const { page, dialogs, context } = await openPage(env.browser, env.stack.url, {
    arg: lang,
    before: (language) => {
      localStorage.setItem("bexlo_lang", language);
      window.HostStartTool = async (worker) => (worker === "worker-ocr" ? "E127" : "OK");
    },
  });
  const texts = [];
  const look = async () => texts.push(...(await readTexts(page)));
  await look();
  for (const tool of await page.locator(".tool-card").evaluateAll((cards) => cards.map((card) => card.dataset.tool))) {
    await page.click(`[data-tool="${tool}"]`);
    // The live transcription workspace is titled with its card's English title.
    if (tool !== "live_transcribe") await look();
    await page.click("#back-btn");
  }
  await page.click('[data-tool="merge_pdf"]');
  await page.click("#merge-submit");
  await page.click("#nav-tools");

  const jobs = [
    ["running", "split_pdf", null],
    ["blocked", "ocr", null],
    ["merged", "merge_pdf", { status: "PDFs merged successfully", download_url: "/outputs/birlesik.pdf" }],
    ["parts", "split_pdf", { status: "PDF split successfully", download_url: "/outputs/parcalar.zip" }],
    ["spoken", "transcribe", { full_text: "merhaba" }],
    ["refused", "delete_pdf", { status: "Error: Cannot delete all pages." }],
  ];
  for (const [id, tool, result] of jobs) {
    await page.evaluate(({ id, tool, result }) => {
      window.addJob(id, tool, "rapor.pdf");
      if (result) window.updateJob(id, "success", result);
    }, { id, tool, result });
  }
  await page.click("#nav-jobs");
  await page.locator('[data-job="blocked"] .job-blocked').waitFor();
  await look();
  for (const [id, , result] of jobs) {
    if (!result) continue;
    if (!(await page.locator("#jobs-panel.open").count())) await page.click("#nav-jobs");
    await page.click(`[data-job="${id}"] .job-view`);
    await page.locator("#result-zone").waitFor({ state: "visible" });
    await look();
  }
  // A refusal of the orchestrator and a page list that changes nothing.
  await page.click("#nav-tools");
  await page.click('[data-tool="ppt2pdf"]');
  await page.setInputFiles("#file-input", { name: "notlar.txt", mimeType: "text/plain", buffer: Buffer.from("metin") });
  await page.locator("#result-zone").waitFor({ state: "visible" });
  await look();
  await page.click("#nav-tools");
  await page.click('[data-tool="delete_pdf"]');
  await page.setInputFiles("#delete-input", { name: "rapor.pdf", mimeType: "application/pdf", buffer: makePdf(2) });
  await page.locator("#delete-file-pages:not(:empty)").waitFor();
  await look();
  await page.fill("#delete-pages", "0");
  await page.click("#delete-submit");
  await page.locator("#result-zone").waitFor({ state: "visible" });
  await look();

  await page.click("#nav-settings");
  await page.locator("#settings-status i").waitFor();
  await look();
  texts.push(...dialogs);
  await context.close();
  return texts;
}

const words = (texts) => new Set(texts.flatMap((text) => text.replace(/İ/g, "i").toLowerCase().match(/\p{L}{2,}/gu) || []));

test("the Turkish interface shows no English words but those the same in both languages", async () => {
  const [english, turkish] = (await Promise.all([tourTexts("en"), tourTexts("tr")])).map(words);
  // The tour must have met the texts it is meant to check.
  for (const word of ["processing", "dismiss", "split", "error"]) assert.ok(english.has(word), word);
  const left = [...turkish].filter((word) => english.has(word) && !SAME_IN_BOTH.has(word)).sort();
  assert.deepEqual(left, []);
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
