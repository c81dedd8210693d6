// The upscaling card in the browser: upload a picture, follow the job, see
// the enlarged preview and save it. The worker's model is our generated
// EDSR-shaped test graph, put where the stack's tool models are kept.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker, FIXTURES } from "./harness.mjs";

const models = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-models-"));
execFileSync("python3", [path.join(FIXTURES, "..", "upscale", "make_edsr_fixture.py"), path.join(models, "EDSR_x4.pb")]);
after(() => rmSync(models, { recursive: true, force: true }));

const env = useStack({ scratchPrefix: "bexlo-e2e-upscale-", stackEnv: { BEXLO_TOOL_MODELS: models } });

function pngSize(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

test("an uploaded picture is enlarged four times, previewed and saved", async () => {
  const page_ = env.scratchFile("photo.xhtml", '<html><body style="background: #3366cc"><p>Yakın çekim</p></body></html>');
  const photo = path.join(env.scratch, "photo.png");
  execFileSync("mutool", ["draw", "-q", "-W", "60", "-H", "40", "-r", "72", "-o", photo, page_, "1"]);
  const input = pngSize(photo);

  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="upscale"]');
  await page.setInputFiles("#file-input", photo);

  await openFinishedJob(page);
  const preview = page.locator("#result-content img.result-image");
  assert.match(await preview.getAttribute("src"), /_upscaled\.png$/);
  await page.waitForFunction(() => document.querySelector("#result-content img.result-image")?.naturalWidth > 0,
    null, { timeout: 30000 });
  assert.equal(await preview.evaluate((image) => image.naturalWidth), input.width * 4);

  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const saved = path.join(env.scratch, "big.png");
  await file.saveAs(saved);
  assert.equal(file.suggestedFilename(), "Bexlo-Output.png");
  assert.deepEqual(pngSize(saved), { width: input.width * 4, height: input.height * 4 });
  assert.deepEqual(errors, []);
});
