// The content tracker card in the browser: a search typed into the form
// runs through the stack against local stand-ins of the web-search API, the
// video results page and the outlet's pages; the tabbed result view shows
// each platform's posts, newest first, with their dates.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { useStack, openPage } from "./harness.mjs";

const searches = [];
const sites = createServer((request, response) => {
  let body = "";
  request.on("data", (chunk) => { body += chunk; });
  request.on("end", () => {
    const host = `127.0.0.1:${sites.address().port}`;
    const send = (status, type, text) => {
      response.writeHead(status, { "Content-Type": type });
      response.end(text);
    };
    if (request.method === "POST" && request.url === "/search") {
      const asked = JSON.parse(body);
      searches.push(asked);
      const organic = [];
      if (asked.q.endsWith(`site:${host}`)) {
        organic.push({ title: "Sel felaketi: son durum", link: `http://${host}/haber/sel-1`, snippet: "Karadeniz'de sel" });
        organic.push({ title: "SEL bölgesinde yardım", link: `http://${host}/haber/sel-2`, date: "Dec 1, 2026" });
        organic.push({ title: "Sel", link: "https://another.example/sel" });
      } else if (asked.q.includes("site:x.com/")) {
        organic.push({ title: "Sel uyarısı", link: "https://x.com/bexlohaber/status/11", snippet: "", date: "1 hour ago" });
      } else {
        send(200, "text/html", "<html>rate limited</html>");
        return;
      }
      send(200, "application/json", JSON.stringify({ organic, videos: [] }));
    } else if (request.url.startsWith("/results?")) {
      const data = { contents: { twoColumnSearchResultsRenderer: { primaryContents: { sectionListRenderer: { contents: [
        { itemSectionRenderer: { contents: [{ videoRenderer: {
          videoId: "v1",
          title: { runs: [{ text: "Sel görüntüleri" }] },
          ownerText: { runs: [{ text: "Bexlo Haber" }] },
          publishedTimeText: { simpleText: "3 gün önce" },
        } }] } },
      ] } } } } };
      send(200, "text/html; charset=utf-8", `<html><script>var ytInitialData = ${JSON.stringify(data)};</script></html>`);
    } else if (request.url === "/haber/sel-1") {
      send(200, "text/html", '<html><body><time datetime="2099-01-02T10:00:00Z">2 Ocak</time></body></html>');
    } else {
      send(404, "text/plain", "not here");
    }
  });
});
await new Promise((resolve) => sites.listen(0, "127.0.0.1", resolve));
after(() => sites.close());
const host = `127.0.0.1:${sites.address().port}`;

const env = useStack({
  stackEnv: {
    SERPER_API_KEY: "0123456789abcdef0123456789abcdef01234567",
    BEXLO_TRACKER_SEARCH_URL: `http://${host}/search`,
    BEXLO_TRACKER_VIDEO_URL: `http://${host}`,
    BEXLO_TRACKER_OUTLET_NAME: "Bexlo Haber",
    BEXLO_TRACKER_OUTLET_HANDLE: "bexlohaber",
    BEXLO_TRACKER_OUTLET_DOMAIN: host,
  },
});

test("a search shows each platform's posts in its tab, newest first, and says why a list is empty", async () => {
  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="content_tracker"]');
  await page.fill("#search-query", "  sel  ");
  await page.click("#search-btn");
  await page.waitForSelector("#tracker-tabs .tracker-tab", { timeout: 60000 });

  assert.deepEqual(await page.locator("#tracker-tabs .tracker-tab").allTextContents(),
    ["Bexlo Haber Web", "Bexlo Haber YouTube", "Bexlo Haber X", "Bexlo Haber Instagram"]);
  const cards = page.locator("#tracker-list .tracker-card");
  assert.deepEqual(await cards.locator("a").allTextContents(), ["Sel felaketi: son durum", "SEL bölgesinde yardım"]);
  assert.deepEqual(await cards.locator(".tracker-date").allTextContents(), ["◷ 02.01.2099", "◷ 01.12.2026"]);
  assert.equal(await cards.first().locator("a").getAttribute("href"), `http://${host}/haber/sel-1`);
  assert.equal(await cards.first().locator(".muted").textContent(), "Karadeniz'de sel");

  await page.click('#tracker-tabs [data-tab="youtube"]');
  assert.deepEqual(await cards.locator("a").allTextContents(), ["Sel görüntüleri"]);
  assert.equal(await cards.first().locator("a").getAttribute("href"), `http://${host}/watch?v=v1`);

  await page.click('#tracker-tabs [data-tab="x"]');
  assert.deepEqual(await cards.locator("a").allTextContents(), ["Sel uyarısı"]);

  await page.click('#tracker-tabs [data-tab="instagram"]');
  assert.equal(await cards.count(), 0);
  assert.equal(await page.textContent("#tracker-list .tracker-empty"), "No matching content was found on this platform.");
  assert.match(await page.textContent("#tracker-list .tracker-problem"), /not a search result/);

  assert.ok(searches.some((asked) => asked.q === `sel site:${host}` && asked.num === 100 && asked.tbs === "qdr:y,sbd:1"));
  assert.deepEqual(errors, []);
});
