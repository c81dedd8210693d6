// The tools that never leave the page: the word counter, the color picker
// and the blur brush. Nothing is sent; the page's own views and saved files
// are checked.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { useStack, openPage, withoutSavePicker, makePdf } from "./harness.mjs";
import { makeImage, header, samples, setRange } from "./editor_kit.mjs";

const env = useStack({ scratchPrefix: "bexlo-e2e-client-" });

async function open(options = {}) {
  const opened = await openPage(env.browser, env.stack.url, { before: withoutSavePicker, ...options });
  // Whatever these tools do, they send no task.
  opened.tasks = [];
  opened.page.on("request", (request) => {
    if (/\/tasks\/|\/api\//.test(new URL(request.url()).pathname)) opened.tasks.push(request.url());
  });
  return opened;
}

async function waitFor(condition) {
  const deadline = Date.now() + 30000;
  while (!condition() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 25));
  assert.ok(condition());
}

async function counts(page) {
  await page.locator("#counter-panel").waitFor();
  return page.evaluate(() => ["count-words", "count-no-spaces", "count-with-spaces"].map((id) => Number(document.getElementById(id).textContent)));
}

// A Word document of the given paragraphs, zipped by Python's standard library.
function makeDocx(file, paragraphs) {
  const body = paragraphs.map((text) => `<w:p><w:r><w:t xml:space="preserve">${text}</w:t></w:r></w:p>`).join("");
  const script = `
import sys, zipfile
ns = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="' + ns + '"><w:body>' + sys.argv[2] + '</w:body></w:document>')
`;
  execFileSync("python3", ["-c", script, file, body]);
  return file;
}

test("the word counter counts trimmed text and files by their endings", async () => {
  const dir = env.scratch;
  const { page, errors, tasks } = await open();
  await page.click('[data-tool="wordcounter"]');
  await page.fill("#text-input", "  one two\tthree \n");
  await page.click("#text-submit");
  assert.deepEqual(await counts(page), [3, 11, 13]);
  assert.equal(await page.textContent("#result-title"), "Counting Complete!");
  assert.equal(await page.isVisible("#result-content"), false);

  const emptyPage = path.join(dir, "empty.pdf");
  const spec = path.join(dir, "empty.txt");
  writeFileSync(spec, "%%MediaBox 0 0 300 300\n");
  execFileSync("mutool", ["create", "-o", emptyPage, spec]);
  const cases = [
    // Outside the Basic Multilingual Plane a character counts twice; a
    // no-break space is white space.
    ["NOTES.TXT", Buffer.from("héllo\u00a0wörld 😀\n"), [3, 12, 15]],
    ["two.pdf", makePdf(2), [4, 10, 16]],
    ["empty.pdf", null, [0, 0, 2]],
    ["letter.docx", makeDocx(path.join(dir, "letter.docx"), ["Dear team,", "all good."]), [4, 17, 23]],
  ];
  for (const [name, bytes, expected] of cases) {
    const file = bytes === null ? emptyPage : typeof bytes === "string" ? bytes : path.join(dir, name);
    if (bytes && typeof bytes !== "string") writeFileSync(file, bytes);
    await page.click("#process-another");
    await page.setInputFiles("#file-input", file);
    assert.deepEqual(await counts(page), expected, name);
  }

  await page.click("#process-another");
  await page.setInputFiles("#file-input", { name: "notes.md", mimeType: "text/markdown", buffer: Buffer.from("# hi") });
  await page.locator("#result-zone").waitFor();
  assert.equal(await page.textContent("#result-content"), "Failed to extract text: Unsupported file format for Word Counter.");
  assert.deepEqual(tasks, []);
  assert.deepEqual(errors, []);
});

test("unreadable PDF and Word files are named in the chosen language and the counter works again", async () => {
  const { page, errors } = await open({ before: () => localStorage.setItem("bexlo_lang", "tr") });
  await page.click('[data-tool="wordcounter"]');
  for (const [name, mimeType] of [["broken.pdf", "application/pdf"], ["broken.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"]]) {
    await page.setInputFiles("#file-input", { name, mimeType, buffer: Buffer.from("%PDF-1.7 this is not what it says") });
    await page.locator("#result-zone").waitFor();
    await page.waitForFunction(() => /Metin çıkarılamadı: ./.test(document.getElementById("result-content").textContent));
    assert.equal(await page.isVisible("#processing-zone"), false, name);
    await page.click("#process-another");
  }
  await page.setInputFiles("#file-input", { name: "ok.txt", mimeType: "text/plain", buffer: Buffer.from("iki kelime") });
  assert.deepEqual(await counts(page), [2, 9, 10]);
  assert.deepEqual(errors, []);
});

test("the color picker reads the clicked pixel and copies its codes", async () => {
  const dir = env.scratch;
  const picture = makeImage(dir, "colours.png", 200, 100, [255, 0, 0], [[100, 0, 100, 100, [10, 0, 255]]]);
  const { page, context, errors, dialogs, tasks } = await open();
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.click('[data-tool="colorpicker"]');
  await page.setInputFiles("#file-input", picture);
  await page.locator("#picker-canvas").waitFor();
  assert.equal(await page.textContent("#result-title"), "Pick a Color");
  assert.equal(await page.isVisible("#result-icon"), false);
  assert.equal(await page.inputValue("#picker-hex"), "#000000");
  assert.equal(await page.inputValue("#picker-rgb"), "rgb(0, 0, 0)");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("picker-canvas").width, document.getElementById("picker-canvas").height]), [200, 100]);

  const canvas = await page.locator("#picker-canvas").boundingBox();
  for (const [fx, hex, rgb] of [[0.25, "#FF0000", "rgb(255, 0, 0)"], [0.75, "#0A00FF", "rgb(10, 0, 255)"]]) {
    await page.mouse.click(canvas.x + canvas.width * fx, canvas.y + canvas.height / 2);
    assert.equal(await page.inputValue("#picker-hex"), hex);
    assert.equal(await page.inputValue("#picker-rgb"), rgb);
  }
  assert.equal(await page.locator("#picker-swatch").evaluate((node) => node.style.background), "rgb(10, 0, 255)");
  await page.click("#picker-hex");
  await waitFor(() => dialogs.length === 1);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "#0A00FF");
  await page.click("#picker-rgb");
  await waitFor(() => dialogs.length === 2);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "rgb(10, 0, 255)");
  assert.deepEqual(dialogs, ["Copied HEX!", "Copied RGB!"]);

  // A file that is no image (a text, a PDF): the error view asks for an
  // image file, since a file was given, with its icon back.
  for (const [name, mimeType, bytes] of [["notes.txt", "text/plain", "x"], ["report.pdf", "application/pdf", "%PDF-1.7\n"]]) {
    await page.click("#process-another");
    await page.setInputFiles("#file-input", { name, mimeType, buffer: Buffer.from(bytes) });
    assert.equal(await page.textContent("#result-content"), "Please upload an image file.", name);
    assert.equal(await page.isVisible("#result-icon"), true, name);
    assert.equal(await page.isVisible("#picker-panel"), false, name);
  }
  assert.deepEqual(tasks, []);
  assert.deepEqual(errors, []);
});

async function openBlurOn(page, file) {
  await page.click('[data-tool="interactive_blur"]');
  await page.setInputFiles("#file-input", file);
  await page.locator("#zone-blur").waitFor();
}

async function saveBlurred(page, name) {
  await page.fill("#blur-name", name);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#blur-apply")]);
  const saved = path.join(env.scratch, `saved-${download.suggestedFilename()}`);
  await download.saveAs(saved);
  return { saved, suggested: download.suggestedFilename() };
}

test("the blur brush shows a 4000 x 3000 image at 800 x 600 and saves the blur at full size", async () => {
  const dir = env.scratch;
  // White on the left half, black on the right: a blur across the edge greys it.
  const photo = makeImage(dir, "edge.png", 4000, 3000, [0, 0, 0], [[0, 0, 2000, 3000, [255, 255, 255]]]);
  const { page, errors, tasks } = await open();
  await openBlurOn(page, photo);
  const shown = await page.evaluate(() => ["blur-lower", "blur-upper"].map((id) => [document.getElementById(id).width, document.getElementById(id).height]));
  assert.deepEqual(shown, [[800, 600], [800, 600]]);

  // A brush of 30 image pixels is shown 6 px wide at the scale of 0.2.
  const layer = await page.locator("#blur-upper").boundingBox();
  await page.mouse.move(layer.x + 400, layer.y + 100);
  assert.equal(await page.locator("#blur-cursor").evaluate((node) => node.style.width), "6px");
  // A stroke down the edge, 60 image pixels wide.
  await setRange(page, "#blur-brush", 60);
  await page.mouse.move(layer.x + 400, layer.y + 100);
  await page.mouse.down();
  await page.mouse.move(layer.x + 400, layer.y + 300, { steps: 4 });
  await page.mouse.up();

  const { saved, suggested } = await saveBlurred(page, "Holiday.PNG");
  assert.equal(suggested, "Holiday.PNG");
  assert.deepEqual([header(saved, "width"), header(saved, "height")], ["4000", "3000"]);
  const pixels = samples(dir, saved);
  const bands = Number(header(saved, "bands"));
  const at = (x, y) => pixels[(y * 4000 + x) * bands];
  const edge = at(2000, 1000);
  assert.ok(edge > 40 && edge < 215, `grey on the blurred edge, got ${edge}`);
  assert.equal(at(2000, 2500), 0, "no blur below the stroke");
  assert.equal(at(100, 1000), 255, "far from the stroke the image is sharp");
  assert.deepEqual(tasks, []);
  assert.deepEqual(errors, []);
});

test("the blur brush with nothing painted saves the image unchanged, and refuses a non-image", async () => {
  const dir = env.scratch;
  const photo = makeImage(dir, "small.png", 300, 200, [12, 34, 56], [[50, 50, 100, 60, [200, 100, 0]]]);
  const { page, errors, dialogs } = await open();
  await page.click('[data-tool="interactive_blur"]');
  await page.setInputFiles("#file-input", { name: "doc.txt", mimeType: "text/plain", buffer: Buffer.from("x") });
  assert.deepEqual(dialogs, ["Please upload an image file only."]);
  assert.equal(await page.isVisible("#zone-blur"), false);
  await page.setInputFiles("#file-input", photo);
  await page.locator("#zone-blur").waitFor();
  const { saved, suggested } = await saveBlurred(page, "plain");
  assert.equal(suggested, "plain.png");
  // Saved as RGBA: every pixel opaque with the input's own colour.
  const out = samples(dir, saved);
  const input = samples(dir, photo);
  assert.equal(header(saved, "bands"), "4");
  let differing = 0;
  for (let i = 0; i < 300 * 200; i++) {
    if (out[i * 4] !== input[i * 3] || out[i * 4 + 1] !== input[i * 3 + 1] || out[i * 4 + 2] !== input[i * 3 + 2] || out[i * 4 + 3] !== 255) differing++;
  }
  assert.equal(differing, 0, "unchanged pixels");
  const { suggested: fallback } = await saveBlurred(page, "   ");
  assert.equal(fallback, "Bexlo-Blurred-Output.png");
  assert.deepEqual(errors, []);
});
