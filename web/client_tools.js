// Tools that never leave the page: the word counter, the color picker and
// the blur brush. They start no worker, create no job and send nothing.
import { $, el, icon, show, hide, errorText } from "./common.js";
import { t } from "./shell.js";
import { showError, showProcessing, downloadWithSaveDialog } from "./view.js";
import { encodePngStrips, loadImage } from "./png_stream.js";

// --- word counter ------------------------------------------------------------

const SPACE = /\p{White_Space}/gu;
const WORD = /[^\p{White_Space}]+/gu;

// Words, characters without white space and characters with it, in UTF-16
// code units as the page's strings count them.
export function countText(text) {
  const value = String(text ?? "");
  return {
    words: (value.match(WORD) || []).length,
    noSpaces: value.replace(SPACE, "").length,
    withSpaces: value.length,
  };
}

async function pdfText(file) {
  const library = window.pdfjsLib;
  if (!library) throw new Error(t("err-reader-missing"));
  const doc = await library.getDocument({ data: new Uint8Array(await file.arrayBuffer()) }).promise;
  try {
    let text = "";
    for (let number = 1; number <= doc.numPages; number++) {
      const page = await doc.getPage(number);
      const content = await page.getTextContent();
      text += content.items.map((item) => item.str || "").join(" ") + " \n";
      page.cleanup();
    }
    return text;
  } finally {
    doc.destroy();
  }
}

async function docxText(file) {
  if (!window.mammoth) throw new Error(t("err-reader-missing"));
  const result = await window.mammoth.extractRawText({ arrayBuffer: await file.arrayBuffer() });
  return result.value;
}

export async function countFile(file) {
  hide($("drop-zone"));
  showProcessing(t("status-extracting"));
  const name = file.name.toLowerCase();
  try {
    let text;
    if (name.endsWith(".txt")) text = await file.text();
    else if (name.endsWith(".docx")) text = await docxText(file);
    else if (name.endsWith(".pdf")) text = await pdfText(file);
    else throw new Error(t("err-count-format"));
    showCounts(countText(text));
  } catch (error) {
    showError(t("err-extract") + errorText(error));
  }
}

export function showCounts(counts) {
  hide($("drop-zone"));
  hide($("processing-zone"));
  show($("result-zone"));
  $("result-title").textContent = t("count-complete");
  hide($("result-content"));
  hide($("input-image-panel"));
  const box = (key, glyph, color, value, id) =>
    el("div", { className: "count-box" }, [
      icon(glyph, { color }),
      el("strong", { className: "count-value", text: String(value), attrs: { id } }),
      el("span", { className: "muted", text: t(key), attrs: { "data-i18n": key } }),
    ]);
  const panel = $("counter-panel");
  panel.replaceChildren(
    el("h3", { text: t("count-heading"), attrs: { "data-i18n": "count-heading" } }),
    el("div", { className: "count-boxes" }, [
      box("count-words", "text-aa", "#AD1457", counts.words, "count-words"),
      box("count-no-spaces", "keyboard", "#38bdf8", counts.noSpaces, "count-no-spaces"),
      box("count-with-spaces", "arrows-out-line-horizontal", "#a3e635", counts.withSpaces, "count-with-spaces"),
    ]),
  );
  show(panel);
}

// --- color picker --------------------------------------------------------------

export async function openPicker(file) {
  // A file was given, just not a picture: say what the picker needs.
  if (!file.type || !file.type.startsWith("image/")) {
    showError(t("err-upload-image"));
    return;
  }
  const url = URL.createObjectURL(file);
  let image;
  try {
    image = await loadImage(url);
  } catch {
    showError(t("err-image-unreadable"));
    return;
  } finally {
    URL.revokeObjectURL(url);
  }
  hide($("drop-zone"));
  hide($("processing-zone"));
  show($("result-zone"));
  $("result-title").textContent = t("picker-title");
  hide($("result-icon"));
  hide($("result-content"));
  hide($("input-image-panel"));

  const canvas = el("canvas", { className: "picker-canvas", attrs: { id: "picker-canvas" } });
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  image.src = "";
  const swatch = el("div", { className: "picker-swatch", attrs: { id: "picker-swatch" } });
  const hex = el("input", { className: "picker-code", attrs: { type: "text", id: "picker-hex", readonly: "", value: "#000000" } });
  const rgb = el("input", { className: "picker-code", attrs: { type: "text", id: "picker-rgb", readonly: "", value: "rgb(0, 0, 0)" } });
  hex.value = "#000000";
  rgb.value = "rgb(0, 0, 0)";
  canvas.addEventListener("click", (event) => {
    const rect = canvas.getBoundingClientRect();
    const x = Math.floor(((event.clientX - rect.left) * canvas.width) / rect.width);
    const y = Math.floor(((event.clientY - rect.top) * canvas.height) / rect.height);
    const [r, g, b] = context.getImageData(Math.min(x, canvas.width - 1), Math.min(y, canvas.height - 1), 1, 1).data;
    const colour = pickedTexts(r, g, b);
    swatch.style.background = colour.rgb;
    hex.value = colour.hex;
    rgb.value = colour.rgb;
  });
  for (const [field, key] of [[hex, "picker-copied-hex"], [rgb, "picker-copied-rgb"]]) {
    field.addEventListener("click", () => copyField(field, key));
    field.addEventListener("keydown", (event) => {
      if (event.key === "Enter") copyField(field, key);
    });
  }
  const codeField = (labelKey, field) =>
    el("label", { className: "picker-field" }, [el("span", { text: t(labelKey), attrs: { "data-i18n": labelKey } }), field]);
  const panel = $("picker-panel");
  panel.replaceChildren(
    el("p", { text: t("picker-desc"), attrs: { "data-i18n": "picker-desc" } }),
    el("div", { className: "picker-layout" }, [
      el("div", { className: "picker-image" }, [canvas]),
      el("div", { className: "picker-side" }, [swatch, codeField("picker-hex", hex), codeField("picker-rgb", rgb)]),
    ]),
  );
  show(panel);
}

export function pickedTexts(r, g, b) {
  const two = (value) => value.toString(16).toUpperCase().padStart(2, "0");
  return { hex: `#${two(r)}${two(g)}${two(b)}`, rgb: `rgb(${r}, ${g}, ${b})` };
}

async function copyField(field, key) {
  field.select();
  let copied = false;
  try {
    await navigator.clipboard.writeText(field.value);
    copied = true;
  } catch {
    // Without clipboard permission the selection is copied the older way.
    try {
      copied = document.execCommand("copy");
    } catch {
      copied = false;
    }
  }
  alert(t(copied ? key : "picker-copy-failed"));
}

// --- blur brush ----------------------------------------------------------------

const blur = {
  image: null, width: 0, height: 0, scale: 1, strokes: [], brush: 30, intensity: 20,
  painting: false, loads: 0, small: null, smallMask: null,
};

function buildBlur() {
  const zone = $("zone-blur");
  const slider = (id, min, max, value) => el("input", { attrs: { type: "range", id, min: String(min), max: String(max), value: String(value) } });
  const brush = slider("blur-brush", 5, 150, blur.brush);
  const intensity = slider("blur-intensity", 1, 50, blur.intensity);
  const brushValue = el("span", { className: "range-value", attrs: { id: "blur-brush-value" }, text: `${blur.brush}px` });
  const intensityValue = el("span", { className: "range-value", attrs: { id: "blur-intensity-value" }, text: `${blur.intensity}px` });
  const lower = el("canvas", { className: "blur-lower", attrs: { id: "blur-lower" } });
  const upper = el("canvas", { className: "blur-upper", attrs: { id: "blur-upper" } });
  const name = el("input", {
    className: "name-field",
    attrs: { type: "text", id: "blur-name", placeholder: t("ph-filename"), "data-i18n-placeholder": "ph-filename", "aria-label": t("ph-filename") },
  });
  name.value = "Bexlo-Blurred-Output";
  const apply = el("button", { className: "btn btn-primary", attrs: { type: "button", id: "blur-apply" } }, [
    icon("download-simple"), el("span", { text: t("btn-apply-download"), attrs: { "data-i18n": "btn-apply-download" } }),
  ]);
  zone.replaceChildren(
    el("p", { text: t("blur-desc"), attrs: { "data-i18n": "blur-desc" } }),
    el("div", { className: "range-row" }, [el("label", { attrs: { for: "blur-brush", "data-i18n": "brush-size" }, text: t("brush-size") }), brush, brushValue]),
    el("div", { className: "range-row" }, [el("label", { attrs: { for: "blur-intensity", "data-i18n": "blur-intensity" }, text: t("blur-intensity") }), intensity, intensityValue]),
    el("div", { className: "layer-box" }, [el("div", { className: "layer-stack", attrs: { id: "blur-stack" } }, [lower, upper])]),
    el("div", { className: "save-row" }, [name, apply]),
  );
  brush.addEventListener("input", () => {
    blur.brush = Number(brush.value);
    brushValue.textContent = `${blur.brush}px`;
    hide($("blur-cursor"));
  });
  intensity.addEventListener("input", () => {
    blur.intensity = Number(intensity.value);
    intensityValue.textContent = `${blur.intensity}px`;
    if (blur.image) {
      blurSmall();
      drawUpper();
    }
  });
  apply.addEventListener("click", applyAndDownload);
  wireBlurPainting(upper);
}

// The available width of the workspace for the layers.
function availableWidth() {
  const workspace = $("workspace");
  const style = getComputedStyle(workspace);
  const inner = workspace.clientWidth - parseFloat(style.paddingLeft || 0) - parseFloat(style.paddingRight || 0);
  if (!(inner > 0)) return 720;
  return Math.max(400, Math.min(800, inner - 80));
}

// The preview works on the shown size: the image blurred once there with the
// intensity scaled alike, and the strokes drawn there too. The natural-size
// result is made only when saving.
function blurSmall() {
  const lower = $("blur-lower");
  const small = blur.small || document.createElement("canvas");
  small.width = lower.width;
  small.height = lower.height;
  const context = small.getContext("2d");
  context.clearRect(0, 0, small.width, small.height);
  context.filter = `blur(${blur.intensity * blur.scale}px)`;
  context.drawImage(lower, 0, 0);
  context.filter = "none";
  blur.small = small;
}

function strokePath(context, stroke) {
  const [first, ...rest] = stroke.points;
  context.lineWidth = stroke.size;
  context.lineCap = "round";
  context.lineJoin = "round";
  context.beginPath();
  if (rest.length === 0) {
    context.arc(first.x, first.y, stroke.size / 2, 0, Math.PI * 2);
    context.fill();
    return;
  }
  context.moveTo(first.x, first.y);
  for (const point of rest) context.lineTo(point.x, point.y);
  context.stroke();
}

// The strokes, opaque, in natural coordinates on a context whose transform
// maps them where they belong.
function paintMask(context) {
  context.fillStyle = "#000";
  context.strokeStyle = "#000";
  for (const stroke of blur.strokes) strokePath(context, stroke);
}

function drawUpper() {
  const upper = $("blur-upper");
  const context = upper.getContext("2d");
  context.clearRect(0, 0, upper.width, upper.height);
  if (!blur.strokes.length || !blur.small) return;
  context.save();
  context.scale(blur.scale, blur.scale);
  paintMask(context);
  context.restore();
  context.globalCompositeOperation = "source-in";
  context.drawImage(blur.small, 0, 0);
  context.globalCompositeOperation = "source-over";
}

function naturalPoint(canvas, clientX, clientY) {
  const rect = canvas.getBoundingClientRect();
  return { x: (clientX - rect.left) / blur.scale, y: (clientY - rect.top) / blur.scale };
}

function placeBlurCursor(clientX, clientY) {
  const cursor = $("blur-cursor");
  const size = blur.brush * blur.scale;
  cursor.style.width = `${size}px`;
  cursor.style.height = `${size}px`;
  cursor.style.left = `${clientX - size / 2}px`;
  cursor.style.top = `${clientY - size / 2}px`;
  show(cursor);
}

function wireBlurPainting(canvas) {
  const press = (clientX, clientY) => {
    blur.painting = true;
    blur.strokes.push({ size: blur.brush, points: [naturalPoint(canvas, clientX, clientY)] });
    drawUpper();
  };
  const move = (clientX, clientY) => {
    if (!blur.painting) return;
    blur.strokes[blur.strokes.length - 1].points.push(naturalPoint(canvas, clientX, clientY));
    drawUpper();
  };
  const stop = () => {
    blur.painting = false;
  };
  canvas.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    press(event.clientX, event.clientY);
  });
  canvas.addEventListener("mousemove", (event) => {
    placeBlurCursor(event.clientX, event.clientY);
    move(event.clientX, event.clientY);
  });
  canvas.addEventListener("mouseup", stop);
  canvas.addEventListener("mouseleave", () => {
    stop();
    hide($("blur-cursor"));
  });
  window.addEventListener("mouseup", stop);
  canvas.addEventListener("touchstart", (event) => {
    event.preventDefault();
    const touch = event.touches[0];
    if (touch) press(touch.clientX, touch.clientY);
  }, { passive: false });
  canvas.addEventListener("touchmove", (event) => {
    event.preventDefault();
    const touch = event.touches[0];
    if (touch) move(touch.clientX, touch.clientY);
  }, { passive: false });
  canvas.addEventListener("touchend", stop);
  canvas.addEventListener("touchcancel", stop);
}

export async function openBlur(file) {
  if (!file.type || !file.type.startsWith("image/")) {
    alert(t("err-blur-image"));
    return;
  }
  const load = ++blur.loads;
  const url = URL.createObjectURL(file);
  let image;
  try {
    image = await loadImage(url);
  } catch {
    URL.revokeObjectURL(url);
    if (load === blur.loads) showError(t("err-image-unreadable"));
    return;
  }
  if (load !== blur.loads) {
    URL.revokeObjectURL(url);
    return;
  }
  if (blur.image) URL.revokeObjectURL(blur.image.src);
  blur.image = image;
  blur.width = image.naturalWidth;
  blur.height = image.naturalHeight;
  blur.strokes = [];
  // The panel lives outside the drop zone, which has nothing left to show.
  hide($("upload-area"));
  hide($("drop-zone"));
  show($("zone-blur"));
  blur.scale = Math.min(availableWidth() / blur.width, 600 / blur.height, 1);
  const width = Math.max(1, Math.round(blur.width * blur.scale));
  const height = Math.max(1, Math.round(blur.height * blur.scale));
  for (const canvas of [$("blur-lower"), $("blur-upper")]) {
    canvas.width = width;
    canvas.height = height;
  }
  const stack = $("blur-stack");
  stack.style.width = `${width}px`;
  $("blur-lower").getContext("2d").drawImage(image, 0, 0, width, height);
  blurSmall();
  drawUpper();
}

// The saved picture at natural size: the sharp image and, over it, the
// blurred image where the strokes are. Each strip is blurred with a margin
// of rows around it, so the strips join as one blur of the whole image.
export function blurredPng() {
  const { image, width, height, intensity } = blur;
  const margin = Math.ceil(intensity * 3) + 2;
  const blurred = document.createElement("canvas");
  const mask = document.createElement("canvas");
  return encodePngStrips(width, height, {
    channels: 4,
    drawStrip(context, top) {
      const rows = context.canvas.height;
      context.drawImage(image, 0, -top);
      if (!blur.strokes.length) return;
      blurred.width = width;
      blurred.height = rows + 2 * margin;
      const blurContext = blurred.getContext("2d");
      blurContext.filter = `blur(${intensity}px)`;
      blurContext.drawImage(image, 0, margin - top);
      blurContext.filter = "none";
      mask.width = width;
      mask.height = rows;
      const maskContext = mask.getContext("2d");
      maskContext.translate(0, -top);
      paintMask(maskContext);
      maskContext.setTransform(1, 0, 0, 1, 0, 0);
      maskContext.globalCompositeOperation = "source-in";
      maskContext.drawImage(blurred, 0, -margin);
      context.drawImage(mask, 0, 0);
    },
  });
}

export function blurFileName(value) {
  const name = String(value ?? "").trim();
  if (!name) return "Bexlo-Blurred-Output.png";
  return /\.png$/i.test(name) ? name : `${name}.png`;
}

async function applyAndDownload() {
  if (!blur.image) return;
  const button = $("blur-apply");
  button.disabled = true;
  try {
    const png = await blurredPng();
    await downloadWithSaveDialog(png, blurFileName($("blur-name").value), { "image/png": [".png"] });
  } catch (error) {
    showError(t("err-download-failed") + errorText(error));
  } finally {
    button.disabled = false;
  }
}

// --- shared ----------------------------------------------------------------------

export function resetClientTools() {
  hide($("counter-panel"));
  hide($("picker-panel"));
  show($("result-content"));
  blur.loads++;
  blur.painting = false;
  hide($("zone-blur"));
  hide($("blur-cursor"));
}

export function initClientTools() {
  buildBlur();
}
