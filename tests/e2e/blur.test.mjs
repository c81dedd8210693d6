// The face and plate blurring card in the browser: a photograph and a video
// are uploaded, the jobs followed, the blurred results shown and saved. The
// worker runs the generated detector graphs, put where the stack keeps tool
// models.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";

const models = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-models-"));
copyFileSync(process.env.BEXLO_YOLO_POSE_FIXTURE, path.join(models, "yolov8n-pose.onnx"));
copyFileSync(process.env.BEXLO_YOLO_DETECT_FIXTURE, path.join(models, "yolov8n.onnx"));
after(() => rmSync(models, { recursive: true, force: true }));

const env = useStack({ scratchPrefix: "bexlo-e2e-blur-", stackEnv: { BEXLO_TOOL_MODELS: models } });

async function upload(name) {
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click("[data-tool=\"blur\"]");
  await page.setInputFiles("#file-input", path.join(env.scratch, name));
  await openFinishedJob(page);
  return { page, errors };
}

test("a blurred photograph is shown at its size and saved", async () => {
  const photo = path.join(env.scratch, "street.png");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:duration=1", "-frames:v", "1", photo]);
  const { page, errors } = await upload("street.png");
  const preview = page.locator("#result-content img.result-image");
  assert.match(await preview.getAttribute("src"), /blurred_[^/]*\.png$/);
  await page.waitForFunction(() => document.querySelector("#result-content img.result-image")?.naturalWidth > 0,
    null, { timeout: 30000 });
  assert.equal(await preview.evaluate((image) => image.naturalWidth), 320);

  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const saved = path.join(env.scratch, "saved.png");
  await file.saveAs(saved);
  assert.equal(file.suggestedFilename(), "Bexlo-Output.png");
  assert.equal(readFileSync(saved).subarray(1, 4).toString("latin1"), "PNG");
  assert.deepEqual(errors, []);
});

test("a blurred video plays in the result view", async () => {
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path.join(env.scratch, "clip.mp4")]);
  const { page, errors } = await upload("clip.mp4");
  const source = page.locator("#result-content video.result-video source");
  assert.match(await source.getAttribute("src"), /blurred_[^/]*\.mp4$/);
  assert.equal(await source.getAttribute("type"), "video/mp4");
  await page.waitForFunction(() => document.querySelector("#result-content video.result-video")?.readyState >= 1,
    null, { timeout: 30000 });
  assert.equal(await page.locator("#result-content video.result-video").evaluate((v) => v.videoWidth), 160);
  assert.deepEqual(errors, []);
});
