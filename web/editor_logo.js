// Logo placement: the user moves, sizes and turns the logo over a letterboxed
// view of the main image; the page sends the placement in percent of the
// shown image. The placement outlives resets until new files are chosen.
import { $, el, icon, show, hide, outputUrl, state } from "./common.js";
import { t } from "./shell.js";
import { wakeWorker } from "./bridge.js";
import { submitTask } from "./submit.js";
import { showError, showProcessing, beginSubmission, downloadWithSaveDialog } from "./view.js";
import { registerResultView } from "./results.js";
import { loadImage } from "./png_stream.js";

const MIN_WIDTH = 20;
const logo = {
  mainFile: null,
  mainUrl: null,
  mainAspect: 1,
  logoFile: null,
  logoUrl: null,
  logoAspect: 1, // height over width
  left: 10,
  top: 10,
  width: 100,
  rotation: 0,
  // Each choice of a file numbers its load: a decode that ends after a newer
  // choice is dropped, so the last file chosen is the one shown and sent.
  mainLoads: 0,
  logoLoads: 0,
};

function logoToolOpen() {
  return state.currentTool === "logo_watermark";
}

function boxHeight() {
  return logo.width * logo.logoAspect;
}

function drawBox() {
  const box = $("logo-box");
  box.style.left = `${logo.left}px`;
  box.style.top = `${logo.top}px`;
  box.style.width = `${logo.width}px`;
  box.style.height = `${boxHeight()}px`;
  box.style.transform = `rotate(${logo.rotation}deg)`;
}

function build() {
  const zone = $("zone-logo");
  const input = el("input", { className: "hidden", attrs: { type: "file", id: "logo-input", accept: "image/*" } });
  const select = el("button", { className: "btn btn-ghost", attrs: { type: "button", id: "logo-select" } }, [
    icon("image"), el("span", { text: t("btn-select-logo"), attrs: { "data-i18n": "btn-select-logo" } }),
  ]);
  const name = el("span", { className: "logo-name muted", attrs: { id: "logo-name", "data-i18n": "logo-none" }, text: t("logo-none") });
  const handle = (kind, label) =>
    el("div", { className: `logo-handle ${kind}`, attrs: { tabindex: "0", role: "slider", "aria-label": t(label), "data-i18n-aria-label": label } });
  const box = el("div", { className: "logo-box hidden", attrs: { id: "logo-box", tabindex: "0", role: "group", "aria-label": t("logo-box-aria"), "data-i18n-aria-label": "logo-box-aria" } }, [
    el("img", { className: "logo-img", attrs: { id: "logo-img", alt: "", draggable: "false" } }),
    handle("rotate", "logo-rotate-aria"),
    handle("resize", "logo-resize-aria"),
  ]);
  const area = el("div", { className: "logo-area hidden", attrs: { id: "logo-area" } }, [
    el("img", { className: "logo-main", attrs: { id: "logo-main", alt: "", draggable: "false" } }),
    box,
  ]);
  const removeWhite = el("label", { className: "check-line" }, [
    el("input", { attrs: { type: "checkbox", id: "logo-remove-white" } }),
    el("span", { text: t("logo-remove-white"), attrs: { "data-i18n": "logo-remove-white" } }),
  ]);
  const submit = el("button", { className: "btn btn-primary", attrs: { type: "button", id: "logo-submit" } }, [
    icon("stamp"), el("span", { text: t("btn-logo-process"), attrs: { "data-i18n": "btn-logo-process" } }),
  ]);
  zone.replaceChildren(
    el("p", { text: t("logo-desc"), attrs: { "data-i18n": "logo-desc" } }),
    el("div", { className: "logo-pick" }, [select, name, input]),
    area, removeWhite, submit,
  );
  select.addEventListener("click", () => input.click());
  input.addEventListener("change", () => {
    const file = input.files[0];
    input.value = "";
    if (file) loadLogo(file);
  });
  submit.addEventListener("click", submitLogo);
  wireGestures(box);
}

// A gesture runs from a press on the box or a handle until the button is
// released anywhere.
function wireGestures(box) {
  let gesture = null;
  box.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const target = event.target;
    const start = { x: event.clientX, y: event.clientY, left: logo.left, top: logo.top, width: logo.width };
    if (target.classList.contains("rotate")) {
      const rect = box.getBoundingClientRect();
      gesture = { kind: "rotate", cx: rect.left + rect.width / 2, cy: rect.top + rect.height / 2 };
    } else if (target.classList.contains("resize")) {
      gesture = { kind: "resize", ...start };
    } else {
      gesture = { kind: "move", ...start };
    }
  });
  window.addEventListener("mousemove", (event) => {
    if (!gesture) return;
    if (gesture.kind === "move") {
      logo.left = gesture.left + (event.clientX - gesture.x);
      logo.top = gesture.top + (event.clientY - gesture.y);
    } else if (gesture.kind === "resize") {
      logo.width = Math.max(MIN_WIDTH, gesture.width + (event.clientX - gesture.x));
    } else {
      logo.rotation = (Math.atan2(event.clientY - gesture.cy, event.clientX - gesture.cx) * 180) / Math.PI + 90;
    }
    drawBox();
  });
  window.addEventListener("mouseup", () => {
    gesture = null;
  });

  // Keyboard: arrows move the focused box, widen or narrow it on the resize
  // handle and turn it on the rotate handle; Shift takes bigger steps.
  box.addEventListener("keydown", (event) => {
    const step = event.shiftKey ? 10 : 1;
    const dx = { ArrowLeft: -step, ArrowRight: step }[event.key] || 0;
    const dy = { ArrowUp: -step, ArrowDown: step }[event.key] || 0;
    if (!dx && !dy) return;
    event.preventDefault();
    const target = event.target;
    if (target.classList.contains("resize")) logo.width = Math.max(MIN_WIDTH, logo.width + dx - dy);
    else if (target.classList.contains("rotate")) logo.rotation += dx - dy;
    else {
      logo.left += dx;
      logo.top += dy;
    }
    drawBox();
  });
}

// A main image from the upload area (browse, drop or paste). An image the
// browser cannot show leaves the previous one in place.
export async function loadMainImage(file) {
  const load = ++logo.mainLoads;
  const url = URL.createObjectURL(file);
  let image;
  try {
    image = await loadImage(url);
  } catch {
    URL.revokeObjectURL(url);
    // A refusal speaks only for the newest choice and only in this tool.
    if (load === logo.mainLoads && logoToolOpen()) showError(t("err-image-unreadable"));
    return;
  }
  if (load !== logo.mainLoads) {
    URL.revokeObjectURL(url);
    return;
  }
  if (logo.mainUrl) URL.revokeObjectURL(logo.mainUrl);
  logo.mainFile = file;
  logo.mainUrl = url;
  logo.mainAspect = image.naturalWidth / image.naturalHeight;
  showMainName();
  $("logo-main").src = url;
  show($("logo-area"));
}

// The upload hint is shared by every tool: another tool's stays its own.
function showMainName() {
  if (!logo.mainFile || !logoToolOpen()) return;
  const hint = $("file-hint");
  delete hint.dataset.i18n;
  hint.textContent = logo.mainFile.name;
}

async function loadLogo(file) {
  const load = ++logo.logoLoads;
  const url = URL.createObjectURL(file);
  let image;
  try {
    image = await loadImage(url);
  } catch {
    URL.revokeObjectURL(url);
    if (load === logo.logoLoads && logoToolOpen()) showError(t("err-image-unreadable"));
    return;
  }
  if (load !== logo.logoLoads) {
    URL.revokeObjectURL(url);
    return;
  }
  if (logo.logoUrl) URL.revokeObjectURL(logo.logoUrl);
  logo.logoFile = file;
  logo.logoUrl = url;
  logo.logoAspect = image.naturalHeight / image.naturalWidth;
  const name = $("logo-name");
  delete name.dataset.i18n;
  name.textContent = file.name;
  name.classList.remove("muted");
  $("logo-img").src = url;
  show($("logo-box"));
  drawBox();
}

// The placement in percent of the main image as shown letterboxed in the area.
export function placement() {
  const area = $("logo-area");
  const W = area.clientWidth;
  const H = area.clientHeight;
  const A = logo.mainAspect;
  let SW, SH, OX, OY;
  if (A > W / H) {
    SW = W;
    SH = W / A;
    OX = 0;
    OY = (H - SH) / 2;
  } else {
    SH = H;
    SW = H * A;
    OY = 0;
    OX = (W - SW) / 2;
  }
  const CX = logo.left - OX + logo.width / 2;
  const CY = logo.top - OY + boxHeight() / 2;
  return {
    center_x_percent: (CX / SW) * 100,
    center_y_percent: (CY / SH) * 100,
    logo_width_percent: (logo.width / SW) * 100,
    rotation_degree: logo.rotation,
  };
}

async function submitLogo() {
  if (!logo.mainFile) {
    showError(t("err-logo-main"));
    return;
  }
  if (!logo.logoFile) {
    showError(t("err-logo-logo"));
    return;
  }
  const values = placement();
  const form = new FormData();
  form.append("main_img", logo.mainFile);
  form.append("logo_img", logo.logoFile);
  for (const [name, value] of Object.entries(values)) form.append(name, String(value));
  form.append("remove_white_bg", $("logo-remove-white").checked ? "true" : "false");
  const mainName = logo.mainFile.name;
  hide($("zone-logo"));
  const submission = beginSubmission();
  showProcessing(t("status-logo"));
  await submitTask({
    tool: "logo_watermark", form, inputName: mainName, submission,
    fallback: t("err-upload-failed"), prefix: t("err-logo-prefix"),
    restore: () => {
      hide($("processing-zone"));
      show($("zone-logo"));
    },
  });
}

// The result of a finished run: the low-resolution preview and the full file.
export function showLogoResult(record) {
  const result = record || {};
  hide($("drop-zone"));
  hide($("zone-logo"));
  hide($("input-image-panel"));
  show($("result-zone"));
  wakeWorker("logo_watermark");
  const parts = [];
  if (result.preview_file) {
    // A fresh address each time: an earlier run's preview is never reused from a cache.
    const preview = el("img", { className: "result-image centred logo-preview", attrs: { alt: "" } });
    preview.src = `${outputUrl(result.preview_file)}?t=${Date.now()}`;
    parts.push(el("div", { className: "logo-preview-box" }, [
      el("h3", { className: "result-heading" }, [icon("image"), el("span", { text: t("logo-preview") })]),
      preview,
    ]));
  }
  if (result.output_file) {
    const output = String(result.output_file);
    const field = el("input", {
      className: "name-field",
      attrs: { type: "text", placeholder: t("ph-filename"), "data-i18n-placeholder": "ph-filename", "aria-label": t("ph-filename") },
    });
    field.value = "Bexlo-Watermark-Output";
    const button = el("button", { className: "btn btn-primary", attrs: { type: "button" } }, [
      icon("download-simple"), el("span", { text: t("btn-download-highres") }),
    ]);
    button.addEventListener("click", () => {
      const dot = output.lastIndexOf(".");
      const extension = dot < 0 ? "" : output.slice(dot + 1);
      let name = field.value.trim() || "Bexlo-Watermark-Output";
      if (extension && !name.toLowerCase().endsWith(`.${extension}`.toLowerCase())) name += `.${extension}`;
      const lower = extension.toLowerCase();
      const types = extension ? { [`image/${lower === "jpg" ? "jpeg" : lower}`]: [`.${extension}`] } : undefined;
      downloadWithSaveDialog(outputUrl(output), name, types);
    });
    parts.push(el("div", { className: "save-row" }, [field, button]));
  }
  if (!parts.length) parts.push(el("pre", { className: "json-view", text: JSON.stringify(result, null, 2) }));
  $("result-content").replaceChildren(...parts);
}

// Reopening the tool shows the last main image and logo where they were.
export function resetLogo() {
  showMainName();
  if (logo.logoFile) drawBox();
}

export function initLogoEditor() {
  registerResultView("logo", showLogoResult);
  build();
}
