// Every card in each language shows that language only, and switching the
// language inside an open tool keeps that tool's own texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage } from "./harness.mjs";

const env = useStack();

// Letters only Turkish writes, and words only English does: a text of one
// language on a page in the other shows up through them.
const TURKISH_LETTERS = /[ğşıİĞŞ]/;
const ENGLISH_WORDS =
  /\b(the|and|your|please|upload|select|process|download|files?|merge|custom|ratio|choose|drag|drop|here|enter|text)\b/i;

function foreign(lang, text) {
  return lang === "en" ? text.match(TURKISH_LETTERS) : text.match(ENGLISH_WORDS);
}

// The visible text of the open workspace, line by line.
const workspaceLines = (page) =>
  page.evaluate(() => document.getElementById("workspace").innerText.split("\n").map((line) => line.trim()).filter(Boolean));

const tools = (page) => page.locator(".tool-card").evaluateAll((cards) => cards.map((card) => card.dataset.tool));

for (const lang of ["en", "tr"]) {
  test(`every card opened in ${lang} shows no text of the other language`, async () => {
    const { page, errors } = await openPage(env.browser, env.stack.url, {
      before: (chosen) => localStorage.setItem("bexlo_lang", chosen),
      arg: lang,
    });
    const found = [];
    const catalogue = await page.evaluate(() => document.getElementById("catalogue").innerText.split("\n"));
    for (const line of catalogue) if (foreign(lang, line)) found.push(`catalogue: ${line}`);
    for (const tool of await tools(page)) {
      await page.click(`[data-tool="${tool}"]`);
      for (const line of await workspaceLines(page)) if (foreign(lang, line)) found.push(`${tool}: ${line}`);
      await page.click("#nav-tools");
    }
    assert.deepEqual(found, []);
    assert.deepEqual(errors, []);
  });
}

test("a language switch inside an open tool shows that tool's texts in the new language", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  const table = await page.evaluate(() => window.translations);
  const wrong = [];
  for (const tool of await tools(page)) {
    await page.click(`[data-tool="${tool}"]`);
    const keys = await page.evaluate(() => ({
      title: document.getElementById("workspace-title").dataset.i18n,
      hint: document.getElementById("file-hint").dataset.i18n,
      button: document.getElementById("text-submit").dataset.i18n,
    }));
    await page.click("#lang-toggle");
    const shown = await page.evaluate(() => ({
      title: document.getElementById("workspace-title").textContent,
      hint: document.getElementById("file-hint").textContent,
      button: document.getElementById("text-submit").textContent,
    }));
    for (const part of ["title", "hint", "button"]) {
      if (shown[part] !== table.tr[keys[part]]) wrong.push(`${tool} ${part}: ${shown[part]} (${keys[part]})`);
    }
    // And back: the English texts of the same tool.
    await page.click("#lang-toggle");
    const back = await page.evaluate(() => document.getElementById("workspace-title").textContent);
    if (back !== table.en[keys.title]) wrong.push(`${tool} title back: ${back}`);
    await page.click("#nav-tools");
  }
  assert.deepEqual(wrong, []);
  // Summarize, as a user met it: its own hint and button, not the defaults.
  await page.click('[data-tool="summarize"]');
  await page.click("#lang-toggle");
  await page.click("#lang-toggle");
  assert.equal(await page.textContent("#file-hint"), table.en["hint-txt-pdf-10"]);
  assert.equal(await page.textContent("#text-submit"), table.en["text-btn-summarize"]);
  assert.deepEqual(errors, []);
});
