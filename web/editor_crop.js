// Crop and resize on Cropper.js: the crop box in the image's natural pixels,
// the target size in the fields, the scale slider and the templates.
import { $, el, icon, show, hide } from "./common.js";
import { t } from "./shell.js";
import { submitTask } from "./submit.js";
import { showError, showProcessing, beginSubmission } from "./view.js";

// Label, subtitle, glyph and size; the first and last span both columns.
// The free crop's texts are catalogue keys; the others are names of the
// sites and their sizes, the same in every language.
const FREE_CROP = 0;
export const TEMPLATES = [
  ["crop-free", "crop-any-ratio", "crop", null],
  ["IG Post", "4:5", "instagram-logo", [1080, 1350]],
  ["IG Story", "9:16", "instagram-logo", [1080, 1920]],
  ["FB Post (H)", "1200x630", "facebook-logo", [1200, 630]],
  ["FB Post", "1:1", "facebook-logo", [1080, 1080]],
  ["FB Cover", "820x312", "facebook-logo", [820, 312]],
  ["TikTok", "9:16", "tiktok-logo", [1080, 1920]],
  ["X Post", "16:9", "x-logo", [1600, 900]],
  ["X Post", "1:1", "x-logo", [1080, 1080]],
  ["X Header", "1500x500 (3:1)", "x-logo", [1500, 500]],
];

// `ready` turns true once Cropper.js has built its box: before that its
// getData() answers a 0 x 0 box at the origin, and its limits do not apply yet.
const crop = { file: null, url: null, cropper: null, ready: false, natural: null, fromFields: false, opens: 0 };

function cropReady() {
  return !!crop.cropper && crop.ready;
}

function field(id, label) {
  return el("div", { className: "crop-field" }, [
    el("label", { attrs: { for: id, "data-i18n": `${id}-label` }, text: t(`${id}-label`) }),
    el("input", { attrs: { type: "number", id, min: "1", step: "1", inputmode: "numeric" } }),
  ]);
}

function templateText(className, text, index) {
  if (index !== FREE_CROP) return el("span", { className, text });
  return el("span", { className, text: t(text), attrs: { "data-i18n": text } });
}

function build() {
  const zone = $("zone-crop");
  const templates = el("div", { className: "crop-templates", attrs: { id: "crop-templates" } });
  TEMPLATES.forEach(([label, subtitle, glyph, size], index) => {
    const button = el("button", {
      className: `crop-template${index === 0 || index === TEMPLATES.length - 1 ? " wide" : ""}`,
      attrs: { type: "button", "data-template": String(index) },
    }, [icon(glyph), templateText("template-label", label, index), templateText("template-sub muted", subtitle, index)]);
    button.addEventListener("click", () => (size ? applyTemplate(size[0], size[1], button) : applyTemplate(undefined, undefined, button)));
    templates.append(button);
  });
  const keep = el("input", { attrs: { type: "checkbox", id: "crop-keep", checked: "" } });
  const scale = el("input", { attrs: { type: "range", id: "crop-scale", min: "1", max: "500", value: "100" } });
  const submit = el("button", { className: "btn btn-primary", attrs: { type: "button", id: "crop-submit", disabled: "" } }, [
    icon("crop"), el("span", { text: t("btn-crop-resize"), attrs: { "data-i18n": "btn-crop-resize" } }),
  ]);
  zone.replaceChildren(el("div", { className: "crop-panel" }, [
    el("div", { className: "crop-main" }, [
      el("div", { className: "crop-stage" }, [el("img", { attrs: { id: "crop-image", alt: "" } })]),
      el("div", { className: "crop-fields" }, [field("crop-width", "Target Width (px)"), field("crop-height", "Target Height (px)")]),
      el("label", { className: "check-line" }, [keep, el("span", { text: t("crop-keep-label"), attrs: { "data-i18n": "crop-keep-label" } })]),
      el("label", { attrs: { for: "crop-scale", id: "crop-scale-label" }, text: scaleLabel(100) }),
      scale,
      submit,
    ]),
    el("div", { className: "crop-side" }, [el("h3", { text: t("crop-templates"), attrs: { "data-i18n": "crop-templates" } }), templates]),
  ]));
  $("crop-width").addEventListener("input", () => fieldInput("width"));
  $("crop-height").addEventListener("input", () => fieldInput("height"));
  keep.addEventListener("change", () => {
    if (!cropReady()) return;
    const box = crop.cropper.getData();
    quietly(() => crop.cropper.setAspectRatio(keep.checked ? box.width / box.height : NaN));
  });
  scale.addEventListener("input", sliderInput);
  submit.addEventListener("click", submitCrop);
}

function scaleLabel(value) {
  return `${t("crop-scale-label")}${value}%)`;
}

function setScale(value) {
  $("crop-scale").value = String(value);
  $("crop-scale-label").textContent = scaleLabel(value);
}

// Changes of the crop box made by the page itself, not by the user.
function quietly(action) {
  crop.fromFields = true;
  try {
    action();
  } finally {
    crop.fromFields = false;
  }
}

function onCrop(event) {
  if (crop.fromFields || !crop.natural) return;
  const { width, height } = event.detail;
  $("crop-width").value = String(Math.round(width));
  $("crop-height").value = String(Math.round(height));
  const percent = Math.round((width / crop.natural.width) * 100);
  if (percent > 0 && percent <= 500) setScale(percent);
}

function sliderFollowsWidth() {
  const width = parseInt($("crop-width").value, 10);
  if (!Number.isFinite(width) || !crop.natural) return;
  const percent = Math.round((width / crop.natural.width) * 100);
  if (percent > 0 && percent <= 500) setScale(percent);
}

function fieldInput(which) {
  if (!cropReady()) return;
  const own = $(which === "width" ? "crop-width" : "crop-height");
  const value = parseInt(own.value, 10);
  if (!Number.isFinite(value) || value <= 0) return;
  const box = crop.cropper.getData();
  const keep = $("crop-keep").checked;
  if (which === "width") {
    const height = keep ? Math.round(value / (box.width / box.height)) : box.height;
    if (keep) $("crop-height").value = String(height);
    quietly(() => crop.cropper.setData({ width: value, height }));
  } else {
    const width = keep ? Math.round((value * box.width) / box.height) : box.width;
    if (keep) $("crop-width").value = String(width);
    quietly(() => crop.cropper.setData({ width, height: value }));
  }
  sliderFollowsWidth();
}

function sliderInput() {
  const value = Number($("crop-scale").value);
  $("crop-scale-label").textContent = scaleLabel(value);
  if (!cropReady() || !crop.natural) return;
  const width = Math.round((crop.natural.width * value) / 100);
  let height = Math.round((crop.natural.height * value) / 100);
  $("crop-width").value = String(width);
  if ($("crop-keep").checked) {
    const box = crop.cropper.getData();
    height = Math.round(width / (box.width / box.height));
  }
  $("crop-height").value = String(height);
  quietly(() => crop.cropper.setData({ width, height }));
}

// A template's size locks the box to its ratio; Custom frees it.
export function applyTemplate(width, height, pressed) {
  for (const button of $("crop-templates").children) button.classList.remove("active");
  if (pressed) pressed.classList.add("active");
  if (!crop.cropper) return;
  if (width && height) {
    quietly(() => crop.cropper.setAspectRatio(width / height));
    $("crop-width").value = String(width);
    $("crop-height").value = String(height);
    $("crop-keep").checked = true;
  } else {
    quietly(() => crop.cropper.setAspectRatio(NaN));
    $("crop-keep").checked = false;
  }
}

export function openCrop(file) {
  if (!file.type || !file.type.startsWith("image/")) {
    showError(t("err-upload-image"));
    return;
  }
  destroyCropper();
  const opening = ++crop.opens;
  // The fields show the new picture's box once it is built, not the last one's.
  $("crop-width").value = "";
  $("crop-height").value = "";
  crop.file = file;
  crop.url = URL.createObjectURL(file);
  const image = $("crop-image");
  image.onerror = () => {
    if (opening !== crop.opens) return;
    destroyCropper();
    showError(t("err-image-unreadable"));
  };
  image.onload = () => {
    if (opening !== crop.opens) return;
    crop.natural = { width: image.naturalWidth, height: image.naturalHeight };
    crop.cropper = new window.Cropper(image, {
      viewMode: 1,
      dragMode: "crop",
      autoCropArea: 1,
      restore: false,
      guides: true,
      center: true,
      highlight: false,
      cropBoxMovable: true,
      cropBoxResizable: true,
      toggleDragModeOnDblclick: false,
      // The browser shows the picture upright by its EXIF orientation and the
      // worker crops in those upright pixels; the editor must not turn it again.
      checkOrientation: false,
      ready() {
        if (opening !== crop.opens || !crop.cropper) return;
        crop.ready = true;
        if ($("crop-keep").checked) {
          const box = crop.cropper.getData();
          crop.cropper.setAspectRatio(box.width / box.height);
        }
        $("crop-submit").disabled = false;
      },
      crop: onCrop,
    });
  };
  hide($("upload-area"));
  show($("zone-crop"));
  image.src = crop.url;
}

// Until a picture's box is built there is nothing to send.
function destroyCropper() {
  if (crop.cropper) crop.cropper.destroy();
  crop.cropper = null;
  crop.ready = false;
  $("crop-submit").disabled = true;
  crop.natural = null;
  const image = $("crop-image");
  image.onload = null;
  image.onerror = null;
  image.removeAttribute("src");
  if (crop.url) URL.revokeObjectURL(crop.url);
  crop.url = null;
}

async function submitCrop() {
  const targetWidth = parseInt($("crop-width").value, 10);
  const targetHeight = parseInt($("crop-height").value, 10);
  if (!(targetWidth > 0) || !(targetHeight > 0)) {
    showError(t("err-crop-dimensions"));
    return;
  }
  if (!cropReady() || !crop.file) return;
  const box = crop.cropper.getData(true);
  const file = crop.file;
  const form = new FormData();
  form.append("file", file);
  form.append("crop_x", String(box.x));
  form.append("crop_y", String(box.y));
  form.append("crop_width", String(box.width));
  form.append("crop_height", String(box.height));
  form.append("target_width", String(targetWidth));
  form.append("target_height", String(targetHeight));
  hide($("zone-crop"));
  const submission = beginSubmission();
  showProcessing(t("status-crop"));
  await submitTask({
    tool: "resize_image", form, inputName: file.name, submission, fallback: t("err-crop-start"), unreachable: t("err-connect"),
  });
}

export function resetCrop() {
  crop.opens++;
  destroyCropper();
  crop.file = null;
  hide($("zone-crop"));
}

export function initCrop() {
  build();
}
