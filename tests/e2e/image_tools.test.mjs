// The image conversion tools in the browser: upload, follow the job card,
// the result view with its preview, and the download.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-images-" });

async function open() {
  return openPage(env.browser, env.stack.url, { before: withoutSavePicker });
}

async function download(page, click, name) {
  const [file] = await Promise.all([page.waitForEvent("download"), click()]);
  const saved = path.join(env.scratch, name);
  await file.saveAs(saved);
  return { saved, suggested: file.suggestedFilename() };
}

// Images made with libvips' own command line program, as a user's files.
function vips(...args) {
  execFileSync("vips", args.map(String));
}

// A width x height image of one colour; four values give transparency.
function solidImage(name, width, height, values) {
  const raw = path.join(env.scratch, `${name}.v`);
  const out = path.join(env.scratch, name);
  vips("black", raw, width, height, "--bands", values.length);
  vips("linear", raw, `${raw}.v`, values.map(() => 1).join(" "), values.join(" "), "--uchar");
  vips("copy", `${raw}.v`, `${raw}.tagged.v`, "--interpretation", "srgb");
  vips("copy", `${raw}.tagged.v`, out.endsWith(".webp") ? `${out}[lossless]` : out);
  return out;
}

function pixel(file, x, y) {
  return execFileSync("vips", ["getpoint", file, String(x), String(y)], { encoding: "utf8" }).trim().split(/\s+/).map(Number);
}

function header(file, field) {
  return execFileSync("vipsheader", ["-f", field, file], { encoding: "utf8" }).trim();
}

async function previewSize(page) {
  const image = page.locator("#result-content img.result-image");
  await image.waitFor();
  await page.waitForFunction(() => {
    const shown = document.querySelector("#result-content img.result-image");
    return shown && shown.complete && shown.naturalWidth > 0;
  });
  return image.evaluate((shown) => [shown.naturalWidth, shown.naturalHeight]);
}

test("an image becomes a one-page PDF at 100 dpi", async () => {
  const photo = solidImage("photo.png", 1000, 500, [40, 120, 200]);
  const { page, errors } = await open();
  await page.click('[data-tool="image2pdf"]');
  await page.setInputFiles("#file-input", photo);

  await openFinishedJob(page);
  assert.match(await page.getAttribute("#result-content iframe", "src"), /\/outputs\/[^/]+\.pdf$/);
  const { saved, suggested } = await download(page, () => page.click("#result-content .save-row button"), "photo.pdf");
  assert.equal(suggested, "Bexlo-Output.pdf");
  const pages = execFileSync("mutool", ["pages", saved], { encoding: "utf8" });
  assert.match(pages, /<MediaBox l="0" b="0" r="720" t="360"/);
  assert.deepEqual(errors, []);
});

test("a transparent PNG converted to JPG shows and saves with white where it was clear", async () => {
  const clear = solidImage("clear.png", 64, 48, [200, 0, 0, 0]);
  const { page, errors } = await open();
  await page.click('[data-tool="format_converter"]');
  await page.selectOption("#convert-direction", "to_jpg");
  await page.setInputFiles("#file-input", clear);

  await openFinishedJob(page);
  assert.match(await page.getAttribute("#result-content img.result-image", "src"), /_converted\.jpg$/);
  assert.deepEqual(await previewSize(page), [64, 48]);
  assert.equal(await page.isVisible("#input-image-panel"), true, "the uploaded image is shown beside the result");
  const { saved, suggested } = await download(page, () => page.click("#result-content .save-row button"), "clear.jpg");
  assert.equal(suggested, "Bexlo-Output.jpg");
  for (const value of pixel(saved, 10, 10)) assert.ok(value >= 250, `white expected, got ${value}`);
  assert.deepEqual(errors, []);
});

test("a WebP converted to JPG is offered as a .jpeg file", async () => {
  const webp = solidImage("picture.webp", 30, 20, [10, 150, 60, 255]);
  const { page, errors } = await open();
  await page.click('[data-tool="webp_convert"]');
  await page.selectOption("#webp-format", "jpg");
  await page.setInputFiles("#file-input", webp);

  await openFinishedJob(page);
  assert.match(await page.getAttribute("#result-content img.result-image", "src"), /\.jpeg$/);
  assert.deepEqual(await previewSize(page), [30, 20]);
  const { saved, suggested } = await download(page, () => page.click("#result-content .save-row button"), "picture.jpeg");
  assert.equal(suggested, "Bexlo-Output.jpeg");
  assert.equal(header(saved, "vips-loader"), "jpegload");
  const [r, g, b] = pixel(saved, 15, 10);
  assert.ok(Math.abs(r - 10) <= 3 && Math.abs(g - 150) <= 3 && Math.abs(b - 60) <= 3, `got ${r} ${g} ${b}`);
  assert.deepEqual(errors, []);
});
