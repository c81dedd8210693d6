// The image description card in the browser: a picture uploaded with the
// Turkish answer chosen, the job followed, the sentence shown. The worker
// fetches our tiny BLIP fixture from a loopback hub, and the translation
// service is a loopback server too, which sees the English caption.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import path from "node:path";
import { useStack, openPage, openFinishedJob } from "./harness.mjs";

const fixture = process.env.BEXLO_BLIP_FIXTURE;
const expected = JSON.parse(readFileSync(process.env.BEXLO_BLIP_EXPECTED, "utf8"));
const repo = "/Salesforce/blip-image-captioning-base/resolve/main/";
const asked = [];
const server = createServer((request, response) => {
  const url = new URL(request.url, "http://127.0.0.1");
  if (url.pathname.startsWith(repo)) {
    const file = url.pathname.slice(repo.length);
    if (!/^[a-z_.]+$/.test(file)) return response.writeHead(404).end();
    let body;
    try {
      body = readFileSync(path.join(fixture, "plain", file));
    } catch {
      return response.writeHead(404).end();
    }
    response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    return response.end(request.method === "HEAD" ? undefined : body);
  }
  if (url.pathname === "/translate_a/single") {
    asked.push(url.searchParams.get("q"));
    response.writeHead(200, { "Content-Type": "application/json" });
    return response.end(JSON.stringify([[["Mavi bir köpek.", url.searchParams.get("q"), null, null, 10]], null, "en"]));
  }
  response.writeHead(404).end();
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
after(() => new Promise((resolve) => server.close(resolve)));
const base = `http://127.0.0.1:${server.address().port}`;

const env = useStack({
  scratchPrefix: "bexlo-e2e-image-analyzer-",
  stackEnv: { HF_ENDPOINT: base, BEXLO_GOOGLE_TRANSLATE_URL: `${base}/translate_a/single`, BEXLO_CPU_THREADS: "2" },
});

test("an uploaded picture is described in Turkish and the sentence shown", async () => {
  const photo = path.join(env.scratch, "photo.png");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-i", path.join(fixture, "image32.ppm"),
    "-pix_fmt", "rgb24", photo]);

  const { page, errors } = await openPage(env.browser, env.stack.url);
  await page.click('[data-tool="image_analyzer"]');
  assert.ok(await page.locator("#zone-analyzer").isVisible());
  await page.selectOption("#analyzer-language", "Turkish");
  await page.setInputFiles("#file-input", photo);
  await openFinishedJob(page);

  const area = page.locator("#result-content textarea");
  assert.equal(await area.inputValue(), "Mavi bir köpek.");
  assert.deepEqual(asked, [expected.image32.english]);
  assert.deepEqual(errors, []);
});
