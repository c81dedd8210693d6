// The video cards in the browser: a compressed video with its three figures,
// and the outro form joining two clips, each result played and saved. The
// clips are made by ffmpeg's lavfi sources as the suite runs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-video-" });

function clip(name, { size = "160x120", seconds = "0.4", colour, tone = true } = {}) {
  const file = path.join(env.scratch, name);
  const picture = colour ? `color=c=${colour}:size=${size}:rate=25` : `testsrc=size=${size}:rate=25`;
  const args = ["-v", "error", "-y", "-f", "lavfi", "-i", picture];
  if (tone) args.push("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100");
  args.push("-t", seconds, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p");
  if (tone) args.push("-c:a", "aac", "-ac", "2");
  execFileSync("ffmpeg", [...args, file]);
  return file;
}

function probe(file, selector, entry) {
  return execFileSync("ffprobe", ["-v", "error", "-select_streams", selector, "-show_entries", `stream=${entry}`,
    "-of", "default=noprint_wrappers=1:nokey=1", file], { encoding: "utf8" }).trim();
}

async function save(page, name) {
  const [file] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const saved = path.join(env.scratch, name);
  await file.saveAs(saved);
  assert.equal(file.suggestedFilename(), "Bexlo-Output.mp4");
  return saved;
}

test("a compressed video shows its sizes and the saving, plays and is saved", async () => {
  const input = clip("interview.mp4", { size: "320x240", seconds: "0.6" });
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="video_compress"]');
  await page.setInputFiles("#file-input", input);

  await openFinishedJob(page);
  const figures = page.locator("#result-content .figures .figure");
  assert.equal(await figures.count(), 3);
  const texts = await figures.allInnerTexts();
  assert.match(texts[0], /^Original\s+\d+(\.\d+)? MB$/);
  assert.match(texts[1], /^Compressed\s+\d+(\.\d+)? MB$/);
  assert.match(texts[2], /^Saved\s+-?\d+(\.\d+)?%$/);
  const source = page.locator("#result-content video.result-video source");
  assert.match(await source.getAttribute("src"), /_compressed\.mp4$/);
  assert.equal(await source.getAttribute("type"), "video/mp4");

  const saved = await save(page, "small.mp4");
  assert.equal(probe(saved, "v:0", "codec_name"), "h264");
  assert.equal(probe(saved, "v:0", "width"), "320");
  assert.deepEqual(errors, []);
});

test("the outro form joins a main video and an outro, and the result is saved", async () => {
  const main = clip("main talk.mp4", { size: "320x240" });
  const outro = clip("logo.mp4", { size: "640x360", seconds: "0.3", colour: "white" });
  const { page, errors } = await openPage(env.browser, env.stack.url, { before: withoutSavePicker });
  await page.click('[data-tool="video_concat"]');
  await page.locator("#zone-outro").waitFor({ state: "visible" });
  assert.equal(await page.locator("#upload-area").isVisible(), false);
  await page.setInputFiles("#outro-main-input", main);
  await page.setInputFiles("#outro-end-input", outro);
  assert.equal(await page.locator("#outro-main-name").innerText(), "main talk.mp4");
  assert.equal(await page.locator("#outro-end-name").innerText(), "logo.mp4");
  await page.click("#outro-submit");

  await openFinishedJob(page);
  assert.match(await page.locator(".job-card").first().innerText(), /main talk\.mp4 \+ Outro/);
  const source = await page.locator("#result-content video source").getAttribute("src");
  assert.match(decodeURIComponent(source), /main talk_with_outro\.mp4$/);

  const saved = await save(page, "joined.mp4");
  assert.equal(probe(saved, "v:0", "width"), "320");
  assert.equal(probe(saved, "v:0", "height"), "240");
  const seconds = Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of",
    "default=noprint_wrappers=1:nokey=1", saved], { encoding: "utf8" }));
  assert.ok(Math.abs(seconds - 0.7) < 0.15, `duration ${seconds}`);
  assert.deepEqual(errors, []);
});
