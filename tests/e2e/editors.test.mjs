// The interactive image editors in the browser: logo placement, the magic
// eraser and crop and resize. Where the assertion is about what the page
// sends, the request is held and read; where it is about the result, the
// real worker makes it.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { readFileSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { useStack, openPage, openFinishedJob, withoutSavePicker } from "./harness.mjs";
import { makeImage, header, samples, multipart, setRange } from "./editor_kit.mjs";

// The eraser's worker finds no network at this loopback address (nothing
// listens on the discard port) and erases with its classic inpainting.
const env = useStack({ scratchPrefix: "bexlo-e2e-editors-", stackEnv: { BEXLO_LAMA_URL: "http://127.0.0.1:9/big-lama.pt" } });

async function open(options = {}) {
  return openPage(env.browser, env.stack.url, { before: withoutSavePicker, ...options });
}

// Holds every request to `route`, answering it with a refusal so that the
// page stays on its form; returns the list of read bodies.
async function holdRequests(page, route, detail = "held by the test") {
  const sent = [];
  await page.route(`**${route}`, async (held) => {
    sent.push(multipart(held.request()));
    await held.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify({ detail }) });
  });
  return sent;
}

async function waitForCount(list, count) {
  for (let i = 0; i < 200 && list.length < count; i++) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(list.length, count, `expected ${count} requests`);
}

// Submits the logo form against held requests and waits until the page has
// drawn the refusal and shown the editor again (it hides it while the request
// runs, and a hidden area measures 0 wide).
async function submitHeld(page, sent, count) {
  await page.click("#logo-submit");
  await waitForCount(sent, count);
  await page.locator("#result-content", { hasText: "Logo Watermark error: held by the test" }).waitFor({ timeout: 15000 });
  await page.locator("#zone-logo").waitFor({ state: "visible", timeout: 15000 });
}

async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function drag(page, from, to) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2);
  await page.mouse.move(to.x, to.y);
  await page.mouse.up();
}

async function openLogo(page, main, logo) {
  await page.click('[data-tool="logo_watermark"]');
  await page.setInputFiles("#file-input", main);
  await page.locator("#logo-area").waitFor();
  await page.setInputFiles("#logo-input", logo);
  await page.locator("#logo-box").waitFor();
}

// The inner size of the placement area and the box's corner within it.
function geometry(page) {
  return page.evaluate(() => {
    const area = document.getElementById("logo-area");
    const box = document.getElementById("logo-box");
    // The box's own style holds the exact (possibly fractional) pixels the
    // page placed it at; offsetLeft and the like are rounded.
    const px = (value) => Number.parseFloat(value);
    return {
      W: area.clientWidth, H: area.clientHeight,
      left: px(box.style.left), top: px(box.style.top), width: px(box.style.width), height: px(box.style.height),
    };
  });
}

// The area, the box and its handles measured in one layout of the page, so
// that a drag's two ends and what the box should do come from the same
// picture: viewport centres of the box and its handles, the area's inner
// corner and size, and the box's own style.
function logoLayout(page) {
  return page.evaluate(() => {
    const area = document.getElementById("logo-area");
    const box = document.getElementById("logo-box");
    const centreOf = (node) => {
      const rect = node.getBoundingClientRect();
      return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
    };
    const areaRect = area.getBoundingClientRect();
    const px = (value) => Number.parseFloat(value);
    const turn = box.style.transform.match(/rotate\((-?[\d.e+-]+)deg\)/);
    return {
      W: area.clientWidth, H: area.clientHeight,
      inner: { x: areaRect.x + area.clientLeft, y: areaRect.y + area.clientTop },
      left: px(box.style.left), top: px(box.style.top), width: px(box.style.width), height: px(box.style.height),
      rotation: turn ? Number(turn[1]) : 0,
      box: centreOf(box), rotate: centreOf(box.querySelector(".rotate")), resize: centreOf(box.querySelector(".resize")),
    };
  });
}

test("logo placement sends the percentages of the letterboxed image, unclamped", async () => {
  const dir = env.scratch;
  const wide = makeImage(dir, "wide.png", 800, 200, [30, 60, 90]);
  const logo = makeImage(dir, "logo.png", 100, 50, [250, 250, 250]);
  const { page, errors } = await open();
  const sent = await holdRequests(page, "/tasks/logo-watermark");
  await openLogo(page, wide, logo);

  // A 4:1 image fills the area's width with equal bands above and below; a
  // box moved to the area's centre sits at the image's centre.
  let g = await logoLayout(page);
  await drag(page, g.box, { x: g.inner.x + g.W / 2, y: g.inner.y + g.H / 2 });
  // The box followed the pointer; checked before anything is sent, so that
  // a drag that missed the box says so.
  let moved = await logoLayout(page);
  assert.deepEqual([moved.left + moved.width / 2, moved.top + moved.height / 2], [g.W / 2, g.H / 2], "the box's centre at the area's");
  await submitHeld(page, sent, 1);
  assert.ok(Math.abs(Number(sent[0].center_x_percent) - 50) < 0.01, sent[0].center_x_percent);
  assert.ok(Math.abs(Number(sent[0].center_y_percent) - 50) < 0.01, sent[0].center_y_percent);
  assert.equal(sent[0].rotation_degree, "0");
  assert.equal(sent[0].remove_white_bg, "false");
  assert.equal(sent[0].main_img.filename, "wide.png");
  assert.equal(sent[0].logo_img.filename, "logo.png");
  // The refusal shows its reason and gives the editor back as it was.
  assert.match(await page.textContent("#result-content"), /Logo Watermark error: held by the test/);
  assert.equal(await page.isVisible("#zone-logo"), true);

  // Half of the box dragged out past the image's left edge: a negative
  // centre, sent as computed.
  g = await logoLayout(page);
  await drag(page, g.box, { x: g.box.x - (g.left + g.width / 2) - 10, y: g.box.y });
  moved = await logoLayout(page);
  assert.deepEqual([moved.left + moved.width / 2, moved.top], [-10, g.top], "the box's centre 10 px left of the area");
  await page.check("#logo-remove-white");
  await submitHeld(page, sent, 2);
  g = await geometry(page);
  const shownHeight = g.W / 4;
  const expectedX = ((g.left + g.width / 2) / g.W) * 100;
  assert.ok(Number(sent[1].center_x_percent) < 0, sent[1].center_x_percent);
  assert.ok(Math.abs(Number(sent[1].center_x_percent) - expectedX) < 1e-9);
  assert.ok(Math.abs(Number(sent[1].center_y_percent) - ((g.top - (g.H - shownHeight) / 2 + g.height / 2) / shownHeight) * 100) < 1e-9);
  assert.ok(Math.abs(Number(sent[1].logo_width_percent) - (100 / g.W) * 100) < 1e-9);
  assert.equal(sent[1].remove_white_bg, "true");

  // The rotate handle pulled straight to the right of the centre: 90 degrees.
  g = await logoLayout(page);
  // Pointer positions are whole pixels while the centre may not be: far to
  // the right, half a pixel turns the line by well under a tenth of a degree.
  await drag(page, g.rotate, { x: g.box.x + 500, y: Math.round(g.box.y) });
  g = await logoLayout(page);
  assert.ok(Math.abs(g.rotation - 90) < 0.1, `the box turned by ${g.rotation} degrees`);
  // The resize handle pulled far to the left stops at 20 px.
  await drag(page, g.resize, { x: g.resize.x - 300, y: g.resize.y });
  assert.equal((await logoLayout(page)).width, 20, "the box narrowed to its least width");
  await submitHeld(page, sent, 3);
  assert.ok(Math.abs(Number(sent[2].rotation_degree) - 90) < 0.1, sent[2].rotation_degree);
  g = await geometry(page);
  assert.equal(g.width, 20);
  assert.ok(Math.abs(Number(sent[2].logo_width_percent) - (20 / g.W) * 100) < 1e-9);
  assert.deepEqual(errors, []);
});

test("logo placement: missing files are named, and the real worker's result is previewed and saved", async () => {
  const dir = env.scratch;
  const main = makeImage(dir, "main.png", 400, 200, [200, 20, 20]);
  const logo = makeImage(dir, "blue.png", 40, 40, [10, 20, 230]);
  const { page, errors } = await open();
  await page.click('[data-tool="logo_watermark"]');
  await page.click("#logo-submit");
  assert.match(await page.textContent("#result-content"), /Please upload a main image first\./);
  await page.click("#process-another");
  await page.setInputFiles("#file-input", main);
  await page.locator("#logo-area").waitFor();
  await page.click("#logo-submit");
  assert.match(await page.textContent("#result-content"), /Please select a logo image first\./);
  await page.click("#process-another");
  await page.setInputFiles("#logo-input", logo);
  await page.locator("#logo-box").waitFor();
  const before = await geometry(page);
  await page.click("#logo-submit");

  await openFinishedJob(page);
  const preview = page.locator("#result-content img.logo-preview");
  assert.match(await preview.getAttribute("src"), /_preview\.jpg\?t=\d+$/);
  await page.waitForFunction(() => document.querySelector("#result-content img.logo-preview").naturalWidth > 0);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  assert.equal(download.suggestedFilename(), "Bexlo-Watermark-Output.png");
  const saved = path.join(dir, "watermarked.png");
  await download.saveAs(saved);
  assert.equal(header(saved, "width"), "400");
  // The logo, 100 px of a 596-or-so px wide view, lands near the top-left corner.
  const pixels = samples(dir, saved);
  const bands = Number(header(saved, "bands"));
  const at = (x, y) => [...pixels.subarray((y * 400 + x) * bands, (y * 400 + x) * bands + 3)];
  const shownScale = 400 / before.W;
  const logoCentre = { x: Math.round((before.left + before.width / 2) * shownScale), y: Math.round((before.top - (before.H - before.W / 2) / 2 + before.height / 2) * shownScale) };
  const [r, , b] = at(logoCentre.x, Math.max(0, logoCentre.y));
  assert.ok(b > 150 && r < 80, `logo colour expected at ${JSON.stringify(logoCentre)}, got ${r} ${b}`);
  const [r2, , b2] = at(390, 190);
  assert.ok(r2 > 150 && b2 < 80, "main image elsewhere");

  // Reopening the tool shows the same images and placement.
  await page.click("#back-to-tools");
  await page.click('[data-tool="logo_watermark"]');
  await page.locator("#logo-box").waitFor();
  assert.deepEqual(await geometry(page), before);
  assert.equal(await page.textContent("#logo-name"), "blue.png");
  assert.equal(await page.textContent("#file-hint"), "main.png");
  assert.deepEqual(errors, []);
});

// A `before` script: counts the image decodes the page has started and not
// yet seen end, so that a test can wait until every file chosen has been
// read, either way.
function countDecodes() {
  window.pendingDecodes = 0;
  const decode = HTMLImageElement.prototype.decode;
  HTMLImageElement.prototype.decode = function countedDecode(...args) {
    window.pendingDecodes++;
    const done = decode.apply(this, args);
    const settle = () => {
      window.pendingDecodes--;
    };
    done.then(settle, settle);
    return done;
  };
}

// Chooses `files` in `selector` one after another within one task of the
// page, as a user quicker than the browser's decoding would; `thenTool`
// opens that tool in the same task.
async function chooseAtOnce(page, selector, files, thenTool = null) {
  const payload = files.map((file) => ({ name: path.basename(file), data: readFileSync(file).toString("base64") }));
  return page.evaluate(({ selector, payload, thenTool }) => {
    const input = document.querySelector(selector);
    for (const { name, data } of payload) {
      const transfer = new DataTransfer();
      transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name, { type: "image/png" }));
      input.files = transfer.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    }
    if (thenTool) window.openTool(thenTool);
    return document.getElementById("file-hint").textContent;
  }, { selector, payload, thenTool });
}

async function reopenLogo(page) {
  await page.click("#back-btn");
  await page.click('[data-tool="logo_watermark"]');
  await page.locator("#zone-logo").waitFor();
}

test("logo placement keeps the last of quickly chosen files, and a late one leaves another tool alone", async () => {
  const dir = env.scratch;
  const slowMain = makeImage(dir, "slow-main.png", 4000, 4000, [10, 10, 10]);
  const quickMain = makeImage(dir, "quick-main.png", 400, 100, [20, 40, 60]);
  const slowLogo = makeImage(dir, "slow-logo.png", 3000, 3000, [200, 200, 200]);
  const quickLogo = makeImage(dir, "quick-logo.png", 100, 25, [250, 250, 250]);
  const broken = env.scratchFile("broken-main.png", Buffer.from("no picture in here"));
  const { page, errors } = await open({ before: countDecodes });
  const sent = await holdRequests(page, "/tasks/logo-watermark");
  await page.click('[data-tool="logo_watermark"]');

  // Two choices of each file within one task: whichever decode the browser
  // ends first, the files chosen last are shown and sent.
  await chooseAtOnce(page, "#file-input", [slowMain, quickMain]);
  await chooseAtOnce(page, "#logo-input", [slowLogo, quickLogo]);
  await page.waitForFunction(() => window.pendingDecodes === 0);
  assert.equal(await page.textContent("#file-hint"), "quick-main.png");
  assert.equal(await page.textContent("#logo-name"), "quick-logo.png");
  const g = await geometry(page);
  assert.equal(g.height, g.width / 4, "the box has the shape of the logo chosen last");
  await submitHeld(page, sent, 1);
  assert.equal(sent[0].main_img.filename, "quick-main.png");
  assert.equal(sent[0].logo_img.filename, "quick-logo.png");
  // The 4:1 main image chosen last fills the area's width (a square one
  // would leave bands at the sides).
  assert.ok(Math.abs(Number(sent[0].center_x_percent) - ((g.left + g.width / 2) / g.W) * 100) < 1e-9, sent[0].center_x_percent);

  // A picture the browser cannot read, and another tool opened before it
  // is found out: that tool shows no refusal of the logo tool's file.
  await chooseAtOnce(page, "#file-input", [broken], "summarize");
  await page.waitForFunction(() => window.pendingDecodes === 0);
  assert.equal(await page.isVisible("#result-zone"), false, "no error view in the other tool");

  // A main image still decoding when another tool opens: that tool's hint
  // stays its own; the logo tool shows the image when it is opened again.
  await reopenLogo(page);
  const summarizeHint = await chooseAtOnce(page, "#file-input", [slowMain], "summarize");
  await page.waitForFunction(() => window.pendingDecodes === 0);
  assert.notEqual(summarizeHint, "quick-main.png");
  assert.equal(await page.textContent("#file-hint"), summarizeHint);
  await reopenLogo(page);
  assert.equal(await page.textContent("#file-hint"), "slow-main.png");
  assert.equal(await page.textContent("#logo-name"), "quick-logo.png");
  assert.equal(await page.isVisible("#logo-box"), true);
  assert.deepEqual(errors, []);
});

async function openEraser(page, file) {
  await page.click('[data-tool="magic_eraser"]');
  await page.setInputFiles("#file-input", file);
  await page.locator("#zone-eraser").waitFor();
}

// Paints a stroke between two points given in layer pixels.
async function paintLayer(page, from, to) {
  const box = await page.locator("#eraser-paint").boundingBox();
  const size = await page.evaluate(() => [document.getElementById("eraser-paint").width, document.getElementById("eraser-paint").height]);
  const screen = (p) => ({ x: box.x + (p.x * box.width) / size[0], y: box.y + (p.y * box.height) / size[1] });
  await drag(page, screen(from), screen(to));
}

function maskFacts(dir, mask, name) {
  const file = path.join(dir, name);
  writeFileSync(file, mask.data);
  const width = Number(header(file, "width"));
  const height = Number(header(file, "height"));
  const values = samples(dir, file);
  const bands = values.length / (width * height);
  const grey = (x, y) => values[(y * width + x) * bands];
  const distinct = new Set(values);
  return { width, height, grey, distinct };
}

test("the eraser sends the unchanged file and a natural-size two-value mask", async () => {
  const dir = env.scratch;
  const photo = makeImage(dir, "photo.png", 1600, 1200, [90, 140, 60]);
  const { page, errors } = await open();
  const sent = await holdRequests(page, "/tasks/inpaint");
  await openEraser(page, photo);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("eraser-base").width, document.getElementById("eraser-base").height]), [800, 600]);

  // Nothing painted: an all-black mask.
  await page.click("#eraser-submit");
  await waitForCount(sent, 1);
  assert.equal(sent[0].mask.filename, "mask.png");
  assert.equal(sent[0].file.filename, "photo.png");
  // (Chromium leaves the bytes of files picked from the disk out of a held
  // request; the worker's run below reads them.)
  assert.equal(sent[0].file.type, "image/png");
  let mask = maskFacts(dir, sent[0].mask, "mask-empty.png");
  assert.deepEqual([mask.width, mask.height], [1600, 1200]);
  assert.deepEqual([...mask.distinct], [0]);

  // A stroke across the middle of the 800 x 600 layer: white there at twice
  // the size, black elsewhere, nothing in between.
  await page.click("#process-another");
  await page.setInputFiles("#file-input", photo);
  await page.locator("#zone-eraser").waitFor();
  await setRange(page, "#eraser-brush", 40);
  await paintLayer(page, { x: 200, y: 300 }, { x: 600, y: 300 });
  await page.click("#eraser-submit");
  await waitForCount(sent, 2);
  mask = maskFacts(dir, sent[1].mask, "mask-stroke.png");
  assert.deepEqual([mask.width, mask.height], [1600, 1200]);
  assert.deepEqual([...mask.distinct].sort((a, b) => a - b), [0, 255]);
  assert.equal(mask.grey(800, 600), 255);
  assert.equal(mask.grey(500, 620), 255);
  assert.equal(mask.grey(800, 700), 0, "outside the 80 px wide stroke");
  assert.equal(mask.grey(100, 600), 0);
  assert.deepEqual(errors, []);
});

test("the eraser's result from the real worker is compared with the input image", async () => {
  const dir = env.scratch;
  const photo = makeImage(dir, "erase-me.png", 320, 240, [40, 160, 40], [[140, 100, 40, 40, [250, 20, 20]]]);
  const { page, errors } = await open();
  await openEraser(page, photo);
  await setRange(page, "#eraser-brush", 60);
  await paintLayer(page, { x: 150, y: 120 }, { x: 170, y: 120 });
  await page.click("#eraser-submit");
  await openFinishedJob(page);
  const original = page.locator("#result-content .compare-original");
  assert.match(await original.getAttribute("src"), /^blob:/);
  await page.waitForFunction(() => {
    const shown = [...document.querySelectorAll("#result-content .compare-box img")];
    return shown.length === 2 && shown.every((image) => image.complete && image.naturalWidth > 0);
  });
  assert.deepEqual(await page.evaluate(() => {
    const result = document.querySelector("#result-content .compare-result");
    return [result.naturalWidth, result.naturalHeight];
  }), [320, 240]);
  // The red square under the paint is gone from the saved result.
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#result-content .save-row button")]);
  const saved = path.join(dir, "erased" + path.extname(download.suggestedFilename()));
  await download.saveAs(saved);
  const pixels = samples(dir, saved);
  const bands = Number(header(saved, "bands"));
  const at = (x, y) => [...pixels.subarray((y * 320 + x) * bands, (y * 320 + x) * bands + 3)];
  const [r, g] = at(160, 120);
  assert.ok(r < 150 && g > 80, `the square's centre is filled from around it, got ${at(160, 120)}`);
  assert.deepEqual(errors, []);
});

test("a 12000 x 9000 photograph keeps the layers small and the mask at its natural size", async () => {
  const dir = env.scratch;
  const big = path.join(dir, "big.jpg");
  const source = makeImage(dir, "big-src.v", 12000, 9000, [120, 120, 120]);
  execFileSync("vips", ["jpegsave", source, big]);
  const { page, errors } = await open();
  const sent = await holdRequests(page, "/tasks/inpaint");
  await openEraser(page, big);
  assert.deepEqual(await page.evaluate(() => [document.getElementById("eraser-base").width, document.getElementById("eraser-base").height]), [800, 600]);
  await paintLayer(page, { x: 100, y: 100 }, { x: 300, y: 100 });
  await page.click("#eraser-submit");
  await waitForCount(sent, 1);
  const mask = maskFacts(dir, sent[0].mask, "mask-big.png");
  assert.deepEqual([mask.width, mask.height], [12000, 9000]);
  assert.equal(mask.grey(3000, 1500), 255);
  assert.equal(mask.grey(6000, 6000), 0);
  assert.deepEqual(errors, []);
});

test("an image the browser cannot decode is refused in the page's language and the editors stay usable", async () => {
  const dir = env.scratch;
  const broken = path.join(dir, "broken.png");
  writeFileSync(broken, Buffer.from("this is no picture at all"));
  const good = makeImage(dir, "good.png", 300, 200, [1, 2, 3]);
  const { page, errors } = await open({ before: () => localStorage.setItem("bexlo_lang", "tr") });
  for (const [tool, ready] of [["magic_eraser", "#zone-eraser"], ["resize_image", "#zone-crop"], ["logo_watermark", "#logo-area"]]) {
    await page.click("#nav-tools");
    await page.click(`[data-tool="${tool}"]`);
    await page.setInputFiles("#file-input", broken);
    await page.locator("#result-zone").waitFor();
    assert.match(await page.textContent("#result-content"), /Tarayıcı bu görseli okuyamıyor/, tool);
    await page.click("#process-another");
    await page.setInputFiles("#file-input", good);
    await page.locator(ready).waitFor();
  }
  assert.deepEqual(errors, []);
});

async function openCropOn(page, file) {
  await page.click('[data-tool="resize_image"]');
  await page.setInputFiles("#file-input", file);
  await page.locator(".cropper-crop-box").waitFor();
  await page.waitForFunction(() => document.getElementById("crop-width").value !== "");
}

test("crop and resize: fields, aspect lock, templates and the refused width", async () => {
  const dir = env.scratch;
  const photo = makeImage(dir, "wide-crop.png", 1000, 500, [40, 80, 160]);
  const { page, errors } = await open();
  const sent = await holdRequests(page, "/tasks/crop-resize");
  await openCropOn(page, photo);
  assert.equal(await page.inputValue("#crop-width"), "1000");
  assert.equal(await page.inputValue("#crop-height"), "500");
  assert.equal(await page.textContent("#crop-scale-label"), "Scale (100%)");

  // 500 typed with the ratio locked halves the height too.
  await page.fill("#crop-width", "500");
  assert.equal(await page.inputValue("#crop-height"), "250");
  assert.equal(await page.inputValue("#crop-scale"), "50");
  const box = await page.evaluate(() => document.getElementById("crop-image").cropper.getData());
  assert.deepEqual([Math.round(box.width), Math.round(box.height)], [500, 250]);

  // A target width of 0 is refused and nothing is sent.
  await page.fill("#crop-width", "0");
  await page.click("#crop-submit");
  assert.match(await page.textContent("#result-content"), /Please enter valid positive dimensions\./);
  assert.equal(sent.length, 0);

  // IG Post: its size in the fields and a green border; moving the box
  // afterwards writes the box's own size instead.
  await page.click('[data-template="1"]');
  assert.equal(await page.inputValue("#crop-width"), "1080");
  assert.equal(await page.inputValue("#crop-height"), "1350");
  assert.equal(await page.isChecked("#crop-keep"), true);
  assert.equal(await page.locator('[data-template="1"]').evaluate((node) => getComputedStyle(node).borderColor), "rgb(16, 185, 129)");
  const face = await centre(page, ".cropper-face");
  await drag(page, face, { x: face.x + 40, y: face.y });
  const moved = await page.evaluate(() => document.getElementById("crop-image").cropper.getData());
  assert.equal(await page.inputValue("#crop-width"), String(Math.round(moved.width)));
  assert.equal(await page.inputValue("#crop-height"), String(Math.round(moved.height)));
  assert.ok(Math.abs(moved.width / moved.height - 0.8) < 0.01, "the box keeps the 4:5 ratio");
  assert.notEqual(await page.inputValue("#crop-width"), "1080");

  // Custom frees the ratio and unticks the box; the submission carries the
  // box in whole image pixels and the target size.
  await page.click('[data-template="0"]');
  assert.equal(await page.isChecked("#crop-keep"), false);
  await page.fill("#crop-height", "123");
  await page.click("#crop-submit");
  await waitForCount(sent, 1);
  const fields = sent[0];
  for (const name of ["crop_x", "crop_y", "crop_width", "crop_height", "target_width", "target_height"]) {
    assert.match(fields[name], /^-?\d+$/, name);
  }
  assert.equal(fields.target_height, "123");
  assert.equal(fields.file.filename, "wide-crop.png");
  assert.deepEqual(errors, []);
});

test("crop and resize: a press before the new picture's box is built sends nothing, and the built box is what is sent", async () => {
  const dir = env.scratch;
  const first = makeImage(dir, "first-crop.png", 1000, 500, [40, 80, 160]);
  const second = makeImage(dir, "second-crop.png", 640, 480, [160, 80, 40]);
  const { page, errors } = await open();
  const sent = await holdRequests(page, "/tasks/crop-resize");
  await openCropOn(page, first);
  assert.equal(await page.inputValue("#crop-width"), "1000");

  // A second picture dropped on the editor: the moment Cropper.js is made for
  // it, before it has built its box (it waits for its own copy of the picture
  // to load), the button is pressed.
  await page.evaluate(() => {
    const image = document.getElementById("crop-image");
    let instance = image.cropper; // the first picture's, which the second replaces
    window.earlyPress = null;
    Object.defineProperty(image, "cropper", {
      configurable: true,
      get: () => instance,
      set(value) {
        instance = value;
        if (!value || window.earlyPress) return;
        queueMicrotask(() => {
          window.earlyPress = { ready: value.ready, width: document.getElementById("crop-width").value };
          document.getElementById("crop-submit").click();
        });
      },
    });
  });
  await page.setInputFiles("#file-input", second);
  await page.waitForFunction(() => window.earlyPress && document.getElementById("crop-image").cropper?.ready);
  assert.deepEqual(await page.evaluate(() => window.earlyPress), { ready: false, width: "" });
  assert.equal(await page.isVisible("#zone-crop"), true, "the early press started no submission");
  await page.waitForFunction(() => document.getElementById("crop-width").value !== "");
  assert.equal(await page.inputValue("#crop-width"), "640");

  await page.click("#crop-submit");
  await waitForCount(sent, 1);
  assert.equal(sent[0].file.filename, "second-crop.png");
  assert.deepEqual([sent[0].crop_x, sent[0].crop_y, sent[0].crop_width, sent[0].crop_height], ["0", "0", "640", "480"]);
  assert.deepEqual([sent[0].target_width, sent[0].target_height], ["640", "480"]);
  assert.deepEqual(errors, []);
});

test("crop and resize: the real worker gives the target size", async () => {
  const dir = env.scratch;
  const photo = makeImage(dir, "to-crop.png", 600, 400, [200, 200, 30]);
  const { page, errors } = await open();
  await openCropOn(page, photo);
  await page.uncheck("#crop-keep");
  await page.fill("#crop-width", "300");
  await page.fill("#crop-height", "100");
  await page.click("#crop-submit");
  await openFinishedJob(page);
  await page.waitForFunction(() => {
    const image = document.querySelector("#result-content img.result-image");
    return image && image.complete && image.naturalWidth > 0;
  });
  const size = await page.evaluate(() => {
    const image = document.querySelector("#result-content img.result-image");
    return [image.naturalWidth, image.naturalHeight];
  });
  assert.deepEqual(size, [300, 100]);
  assert.deepEqual(errors, []);
});
