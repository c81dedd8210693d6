// The tool records name things that live elsewhere in the page (zones,
// catalogue keys, form elements): a record that names one the page does not
// have would open a broken tool without any error, so every name is checked
// against the served page itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useStack, openPage } from "./harness.mjs";

const env = useStack();

test("every tool record names zones, catalogue texts and form elements the page has", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  const problems = await page.evaluate(async () => {
    const { TOOLS, SECTIONS, titleKey, descKey } = await import("./tools.js");
    const found = [];
    const texts = window.translations;
    const needKey = (tool, key) => {
      for (const lang of ["en", "tr"]) if (texts[lang][key] === undefined) found.push(`${tool}: no ${lang} text for ${key}`);
    };
    for (const [tool, entry] of Object.entries(TOOLS)) {
      if (!SECTIONS.includes(entry.section)) found.push(`${tool}: section ${entry.section}`);
      if (!["yes", "no", "none"].includes(entry.upload)) found.push(`${tool}: upload ${entry.upload}`);
      for (const key of [titleKey(tool), descKey(tool), entry.hint, entry.status, ...(entry.text || [])]) {
        if (key) needKey(tool, key);
      }
      for (const id of entry.zones || []) {
        const zone = document.getElementById(id);
        if (!zone || !zone.classList.contains("tool-zone")) found.push(`${tool}: zone ${id}`);
      }
      for (const [name, source] of Object.entries(entry.fields || {})) {
        const present = typeof source === "string"
          ? document.getElementById(source) !== null
          : document.querySelectorAll(`input[name="${CSS.escape(source.checked)}"]`).length > 0;
        if (!present) found.push(`${tool}: field ${name}`);
      }
      if (entry.route && !entry.worker) found.push(`${tool}: a route without a worker`);
      for (const route of [entry.route, entry.textRoute]) {
        if (route !== undefined && !/^\/[a-z]+\/[a-z0-9_-]+$/.test(route)) found.push(`${tool}: route ${route}`);
      }
    }
    for (const section of SECTIONS) needKey("catalogue", section);
    return found;
  });
  assert.deepEqual(problems, []);
  // Every record is a card, each once, in the records' order within its section.
  const cards = await page.locator(".tool-card").evaluateAll((nodes) => nodes.map((node) => node.dataset.tool));
  const expected = await page.evaluate(async () => {
    const { TOOLS, SECTIONS } = await import("./tools.js");
    return SECTIONS.flatMap((section) => Object.keys(TOOLS).filter((tool) => TOOLS[tool].section === section));
  });
  assert.deepEqual(cards, expected);
  assert.equal(new Set(cards).size, cards.length);
  assert.deepEqual(errors, []);
});

test("a tool's upload area takes the record's hint and accepted files, and opens only its zones", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  const cases = [
    ["compress_pdf", "hint-pdf-50", "application/pdf", ["zone-compress"]],
    ["summarize", "hint-txt-pdf-10", "text/plain, application/pdf", ["zone-summary-lang", "zone-text"]],
    ["kvkk_redact", "hint-pdf-txt-log-50", "application/pdf, text/plain, .log, .csv", ["zone-kvkk"]],
    ["content_tracker", null, null, ["zone-search"]],
  ];
  for (const [tool, hint, accept, zones] of cases) {
    await page.click(`[data-tool="${tool}"]`);
    const shown = await page.evaluate(() => ({
      hint: document.getElementById("file-hint").dataset.i18n,
      accept: document.getElementById("file-input").accept,
      zones: [...document.querySelectorAll("#workspace .tool-zone")].filter((zone) => !zone.classList.contains("hidden")).map((zone) => zone.id),
      dropZone: !document.getElementById("drop-zone").classList.contains("hidden"),
    }));
    assert.deepEqual(shown.zones, zones, tool);
    if (hint) {
      assert.equal(shown.hint, hint, tool);
      assert.equal(shown.accept, accept, tool);
      assert.equal(shown.dropZone, true, tool);
    } else {
      assert.equal(shown.dropZone, false, tool);
    }
    await page.click("#nav-tools");
  }
  assert.deepEqual(errors, []);
});
