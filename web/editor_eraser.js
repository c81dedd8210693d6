// Magic eraser: the user paints over what is to go on a view of the image
// no larger than 800 x 600; the mask sent with the unchanged file has the
// image's natural size, black where nothing was painted and white elsewhere.
// The mask is built strip by strip (png_stream.js), so a large photograph
// never needs a natural-size canvas.
import { $, el, icon, show, hide } from "./common.js";
import { t } from "./shell.js";
import { submitTask } from "./submit.js";
import { showError, showProcessing, beginSubmission, reportSubmissionFailure } from "./view.js";
import { encodePngStrips, loadImage } from "./png_stream.js";

const MAX_LAYER = { width: 800, height: 600 };
const PAINT = "rgba(255, 50, 50, 0.7)";

const eraser = { file: null, url: null, width: 0, height: 0, brush: 30, painting: false, last: null, loads: 0 };

function build() {
  const zone = $("zone-eraser");
  const base = el("canvas", { className: "eraser-base", attrs: { id: "eraser-base" } });
  const paint = el("canvas", { className: "eraser-paint", attrs: { id: "eraser-paint" } });
  const value = el("span", { className: "range-value", attrs: { id: "eraser-brush-value" }, text: `${eraser.brush}px` });
  const slider = el("input", { attrs: { type: "range", id: "eraser-brush", min: "5", max: "150", value: String(eraser.brush) } });
  const clear = el("button", { className: "btn btn-ghost", attrs: { type: "button", id: "eraser-clear" } }, [
    icon("broom"), el("span", { text: t("btn-clear-brush"), attrs: { "data-i18n": "btn-clear-brush" } }),
  ]);
  const submit = el("button", { className: "btn btn-primary", attrs: { type: "button", id: "eraser-submit" } }, [
    icon("magic-wand"), el("span", { text: t("btn-remove-object"), attrs: { "data-i18n": "btn-remove-object" } }),
  ]);
  zone.replaceChildren(
    el("p", { text: t("eraser-desc"), attrs: { "data-i18n": "eraser-desc" } }),
    el("div", { className: "range-row" }, [
      el("label", { attrs: { for: "eraser-brush", "data-i18n": "brush-size" }, text: t("brush-size") }), slider, value,
    ]),
    el("div", { className: "layer-box" }, [el("div", { className: "layer-stack", attrs: { id: "eraser-stack" } }, [base, paint])]),
    el("div", { className: "editor-actions" }, [clear, submit]),
  );
  slider.addEventListener("input", () => {
    eraser.brush = Number(slider.value);
    value.textContent = `${eraser.brush}px`;
  });
  clear.addEventListener("click", () => paint.getContext("2d").clearRect(0, 0, paint.width, paint.height));
  submit.addEventListener("click", removeObject);
  wirePainting(paint);
}

// The pointer's position in layer pixels.
function layerPoint(canvas, event) {
  const rect = canvas.getBoundingClientRect();
  return {
    x: ((event.clientX - rect.left) * canvas.width) / rect.width,
    y: ((event.clientY - rect.top) * canvas.height) / rect.height,
  };
}

function placeCursor(canvas, event) {
  const cursor = $("brush-cursor");
  const rect = canvas.getBoundingClientRect();
  const size = (eraser.brush * rect.width) / canvas.width;
  cursor.style.width = `${size}px`;
  cursor.style.height = `${size}px`;
  cursor.style.left = `${event.clientX - size / 2}px`;
  cursor.style.top = `${event.clientY - size / 2}px`;
  show(cursor);
}

function wirePainting(canvas) {
  const context = canvas.getContext("2d");
  canvas.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    eraser.painting = true;
    eraser.last = layerPoint(canvas, event);
  });
  canvas.addEventListener("mousemove", (event) => {
    placeCursor(canvas, event);
    if (!eraser.painting) return;
    const point = layerPoint(canvas, event);
    context.strokeStyle = PAINT;
    context.lineWidth = eraser.brush;
    context.lineCap = "round";
    context.lineJoin = "round";
    context.beginPath();
    context.moveTo(eraser.last.x, eraser.last.y);
    context.lineTo(point.x, point.y);
    context.stroke();
    eraser.last = point;
  });
  canvas.addEventListener("mouseenter", (event) => placeCursor(canvas, event));
  const stop = () => {
    eraser.painting = false;
  };
  canvas.addEventListener("mouseup", stop);
  canvas.addEventListener("mouseleave", () => {
    stop();
    hide($("brush-cursor"));
  });
  window.addEventListener("mouseup", stop);
}

// A file from the upload area; its type is not checked here, only whether
// the browser can show it.
export async function loadEraser(file) {
  const load = ++eraser.loads;
  const url = URL.createObjectURL(file);
  let image;
  try {
    image = await loadImage(url);
  } catch {
    URL.revokeObjectURL(url);
    if (load === eraser.loads) showError(t("err-image-unreadable"));
    return;
  }
  if (load !== eraser.loads) return;
  // The address stays valid: the job record shows it beside the result.
  eraser.file = file;
  eraser.url = url;
  eraser.width = image.naturalWidth;
  eraser.height = image.naturalHeight;
  const scale = Math.min(1, MAX_LAYER.width / eraser.width, MAX_LAYER.height / eraser.height);
  const width = Math.max(1, Math.round(eraser.width * scale));
  const height = Math.max(1, Math.round(eraser.height * scale));
  const base = $("eraser-base");
  const paint = $("eraser-paint");
  for (const canvas of [base, paint]) {
    canvas.width = width;
    canvas.height = height;
  }
  $("eraser-stack").style.aspectRatio = `${width} / ${height}`;
  $("eraser-stack").style.width = `${width}px`;
  base.getContext("2d").drawImage(image, 0, 0, width, height);
  image.src = "";
  // The panel lives outside the drop zone, which has nothing left to show.
  hide($("upload-area"));
  hide($("drop-zone"));
  show($("zone-eraser"));
}

// The mask at the image's natural size: the paint layer scaled up over
// black, then every pixel with any red, green or blue white, all else black.
export function eraserMask() {
  const paint = $("eraser-paint");
  const { width, height } = eraser;
  return encodePngStrips(width, height, {
    channels: 1,
    drawStrip(context, top) {
      context.fillStyle = "#000";
      context.fillRect(0, 0, width, context.canvas.height);
      context.drawImage(paint, 0, -top, width, height);
    },
    grey: (rgba, at) => (rgba[at] > 0 || rgba[at + 1] > 0 || rgba[at + 2] > 0 ? 255 : 0),
  });
}

async function removeObject() {
  if (!eraser.file) return;
  const file = eraser.file;
  const url = eraser.url;
  const submission = beginSubmission();
  hide($("zone-eraser"));
  showProcessing(t("status-eraser"));
  let mask;
  try {
    mask = await eraserMask();
  } catch (error) {
    reportSubmissionFailure(submission, t("err-eraser-mask") + (error && error.message ? error.message : String(error)));
    return;
  }
  const form = new FormData();
  form.append("file", file);
  form.append("mask", mask, "mask.png");
  await submitTask({
    tool: "magic_eraser", form, inputName: file.name, imageUrl: url, submission,
    fallback: t("err-eraser-start"), unreachable: t("err-connect"),
  });
}

export function resetEraser() {
  eraser.loads++;
  eraser.painting = false;
  hide($("zone-eraser"));
  hide($("brush-cursor"));
}

export function initEraser() {
  build();
}
