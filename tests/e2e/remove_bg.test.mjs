// Background removal in the browser: a JPEG uploaded on the card, the model
// fetched by the worker from a loopback server on first use, the cut-out
// shown and saved as a PNG with alpha.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";

const model = readFileSync(process.env.BEXLO_U2NET_FIXTURE);
let modelRequests = 0;
const modelServer = createServer((request, response) => {
  if (request.url !== "/models/u2net.onnx") {
    response.writeHead(404).end();
    return;
  }
  modelRequests += 1;
  response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": model.length });
  response.end(model);
});
await new Promise((resolve) => modelServer.listen(0, "127.0.0.1", resolve));
after(() => new Promise((resolve) => modelServer.close(resolve)));

const env = useStack({
  scratchPrefix: "bexlo-e2e-nobg-",
  stackEnv: { BEXLO_U2NET_URL: `http://127.0.0.1:${modelServer.address().port}/models/u2net.onnx` },
});

// PNG: colour type is byte 25 of the file (6 is RGBA), width and height at 16 and 20.
function pngFacts(file) {
  const bytes = readFileSync(file);
  return { type: bytes[25], width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

test("removing the background of a JPEG shows the cut-out and saves a PNG with alpha", async () => {
  const photo = path.join(env.scratch, "holiday.jpg");
  execFileSync("vips", ["gaussnoise", path.join(env.scratch, "noise.v"), "160", "120", "--mean", "128", "--sigma", "40"]);
  execFileSync("vips", ["cast", path.join(env.scratch, "noise.v"), photo, "uchar"]);

  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="remove_bg"]');
  await page.setInputFiles("#file-input", photo);

  await openFinishedJob(page);
  const preview = page.locator("#result-content img.result-image");
  assert.match(await preview.getAttribute("src"), /\/outputs\/.+_nobg\.png$/);
  await page.waitForFunction(() => {
    const image = document.querySelector("#result-content img.result-image");
    return image && image.complete && image.naturalWidth > 0;
  }, null, { timeout: 30000 });
  assert.deepEqual(await preview.evaluate((image) => [image.naturalWidth, image.naturalHeight]), [160, 120]);

  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const saved = path.join(env.scratch, "cutout.png");
  await file.saveAs(saved);
  assert.match(file.suggestedFilename(), /\.png$/);
  assert.deepEqual(pngFacts(saved), { type: 6, width: 160, height: 120 });
  assert.equal(modelRequests, 1);
  assert.deepEqual(errors, []);
});
