// The summary card in the browser, with each of its sources: pasted text, a
// web address (a page on a loopback server) and an uploaded text file. All
// three are short, so the worker answers with the cleaned text itself and
// never needs its model.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { writeFileSync } from "node:fs";
import { useStack, openPage, openFinishedJob } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-summarize-" });

let pages;
let pagesUrl;
before(async () => {
  pages = http.createServer((request, response) => {
    if (request.url !== "/news") {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end("<html><body><nav>Ana sayfa Menü</nav><main><h1>Park açıldı.</h1>" +
      "<p>Belediye yeni parkı bugün açtı. Belediye yeni parkı bugün açtı!</p></main>" +
      "<footer>İletişim</footer><script>track()</script></body></html>");
  });
  await new Promise((resolve) => pages.listen(0, "127.0.0.1", resolve));
  pagesUrl = `http://127.0.0.1:${pages.address().port}`;
});
after(() => new Promise((resolve) => pages.close(resolve)));

async function summaryOf(page) {
  await openFinishedJob(page);
  return page.locator("#result-content textarea.result-text").inputValue();
}

test("pasted text and a web address come back cleaned, one sentence a line", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="summarize"]');
  await page.fill("#text-input", "Bir iki üç dört, bir iki üç dört. Son.");
  await page.click("#text-submit");
  assert.equal(await summaryOf(page), "Bir iki üç dört.\nSon.");

  await page.click("#nav-tools");
  await page.click('[data-tool="summarize"]');
  await page.fill("#text-input", `  ${pagesUrl}/news `);
  await page.click("#text-submit");
  assert.equal(await summaryOf(page), "Park açıldı.\nBelediye yeni parkı bugün açtı.");
  assert.deepEqual(errors, []);
});

test("an uploaded text file is summarized", async () => {
  const file = path.join(env.scratch, "notlar.txt");
  writeFileSync(file, "Toplantı yarın. Toplantı yarın.\r\nGündem bütçe.");
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="summarize"]');
  await page.setInputFiles("#file-input", file);
  assert.equal(await summaryOf(page), "Toplantı yarın.\nGündem bütçe.");
  assert.deepEqual(errors, []);
});
