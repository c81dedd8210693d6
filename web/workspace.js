// The tool workspace: opening tools, their zones, file and text intake,
// generic submissions, the content tracker search and the error view.
import { $, el, icon, show, hide, state, API_BASE, postForm, errorText, refusalText } from "./common.js";
import { t, showWorkspace, showCatalogue, getToolDisplayName, titleKey } from "./shell.js";
import { wakeWorker, releaseWorker } from "./bridge.js";
import { addJob, closeJobsPanel, JOB_LIMIT_MS, noteUserNavigation, setJobViews } from "./jobs.js";
import { showError, showProcessing, showToast, endSubmissions, beginSubmission, reportSubmissionFailure } from "./view.js";
import { showResult, showFailure, clearResultViews } from "./results.js";
import { formIntake, resetForms, startVideoTranslate } from "./forms.js";
import { loadMainImage, resetLogo } from "./editor_logo.js";
import { loadEraser, resetEraser } from "./editor_eraser.js";
import { openCrop, resetCrop } from "./editor_crop.js";
import { countFile, countText, showCounts, openPicker, openBlur, resetClientTools } from "./client_tools.js";

const ANY = "";
// Opening state per tool: upload area ("yes", "no": drop zone without it,
// "none": no drop zone), hint, type filter, zones, text zone button and
// placeholder. Hints and texts are catalogue keys.
const TOOL_VIEWS = {
  pdf2word: { upload: "yes", hint: "hint-pdf-50", accept: "application/pdf,.pdf" },
  merge_pdf: { upload: "no", zones: ["zone-merge"] },
  split_pdf: { upload: "no", zones: ["zone-split"] },
  delete_pdf: { upload: "no", zones: ["zone-delete"] },
  compress_pdf: { upload: "yes", hint: "hint-pdf-50", accept: "application/pdf", zones: ["zone-compress"] },
  image2pdf: { upload: "yes", hint: "hint-jpg-png-50", accept: "image/jpeg, image/png" },
  ppt2pdf: {
    upload: "yes",
    hint: "hint-ppt-50",
    accept: ".ppt, .pptx, application/vnd.ms-powerpoint, application/vnd.openxmlformats-officedocument.presentationml.presentation",
  },
  pdf2ppt: { upload: "yes", hint: "hint-pdf-50", accept: "application/pdf,.pdf" },
  ocr: { upload: "yes", hint: "hint-jpg-png-pdf-50", accept: "image/jpeg, image/png, application/pdf" },
  summarize: {
    upload: "yes", hint: "hint-txt-pdf-10", accept: "text/plain, application/pdf",
    zones: ["zone-summary-lang", "zone-text"],
    text: ["text-btn-summarize", "text-ph-summarize"],
  },
  text2markdown: {
    upload: "no", zones: ["zone-text"],
    text: ["text-btn-markdown", "text-ph-markdown"],
  },
  md2word: {
    upload: "yes", hint: "hint-txt-md-10", accept: "text/plain, .md, .markdown", zones: ["zone-text"],
    text: ["text-btn-word", "text-ph-word"],
  },
  wordcounter: {
    upload: "yes", hint: "hint-txt-pdf-docx-50", accept: "text/plain, application/pdf, .docx",
    zones: ["zone-text"], text: ["text-btn-count", null],
  },
  translate: { upload: "yes", hint: "hint-pdf-50", accept: "application/pdf", zones: ["zone-translate"] },
  remove_bg: { upload: "yes", hint: "hint-jpg-png-50", accept: "image/jpeg, image/png" },
  magic_eraser: { upload: "yes", hint: "hint-jpg-png-50", accept: "image/jpeg, image/png" },
  resize_image: {
    upload: "yes", hint: "hint-jpg-png-webp-50", accept: "image/jpeg, image/png, image/webp",
  },
  format_converter: { upload: "yes", hint: "hint-jpg-png-50", accept: "image/jpeg, image/png", zones: ["zone-convert"] },
  image_analyzer: { upload: "yes", hint: "hint-jpg-png-50", accept: "image/jpeg, image/png", zones: ["zone-analyzer"] },
  colorpicker: { upload: "yes", hint: "hint-any-50", accept: ANY },
  upscale: { upload: "yes", hint: "hint-jpg-png-10", accept: "image/jpeg, image/png" },
  webp_convert: { upload: "yes", hint: "hint-webp-20", accept: "image/webp", zones: ["zone-webp"] },
  // Keeps the hint and filter the previous tool set.
  logo_watermark: { upload: "yes", keepHint: true, zones: ["zone-logo"] },
  content_tracker: { upload: "none", zones: ["zone-search"] },
  video_compress: { upload: "yes", hint: "hint-any-50", accept: ANY },
  tts: { upload: "yes", hint: "hint-txt-pdf-50", accept: "text/plain, application/pdf", zones: ["zone-tts"] },
  transcribe: { upload: "yes", hint: "hint-audio-50", accept: "audio/*" },
  live_transcribe: { upload: "none", zones: ["zone-live"] },
  video_translate: { upload: "yes", hint: "hint-video-2gb", accept: "video/*", zones: ["zone-vt-options"] },
  video_concat: { upload: "none", zones: ["zone-outro"] },
  kvkk_redact: {
    upload: "yes", hint: "hint-pdf-txt-log-50", accept: "application/pdf, text/plain, .log, .csv", zones: ["zone-kvkk"],
  },
  interactive_blur: { upload: "yes", hint: "hint-jpg-png-50", accept: "image/jpeg, image/png" },
  blur: {
    upload: "yes", hint: "hint-blur-50",
    accept: "image/jpeg, image/png, video/mp4, video/quicktime, video/x-msvideo",
  },
  text2excel: { upload: "no", zones: ["zone-rows", "zone-text"], text: [null, null] },
  table_generator: {
    upload: "no", zones: ["zone-text"],
    text: ["text-btn-table", "text-ph-table"],
  },
};

// Routes of the generic submissions and the zone fields they add.
const ROUTES = {
  ocr: "/tasks/ocr",
  transcribe: "/tasks/transcribe",
  remove_bg: "/tasks/image-edit",
  summarize: "/tasks/summarize",
  translate: "/tasks/translate-document",
  upscale: "/tasks/upscale",
  pdf2word: "/tasks/pdf2word",
  ppt2pdf: "/tasks/ppt2pdf",
  pdf2ppt: "/tasks/pdf2ppt",
  image2pdf: "/tasks/image2pdf",
  format_converter: "/tasks/image-convert",
  image_analyzer: "/tasks/analyze-image",
  kvkk_redact: "/api/kvkk-redact",
  blur: "/tasks/blur",
  compress_pdf: "/tasks/compress-pdf",
  md2word: "/tasks/md2word",
  video_compress: "/tasks/video-compress",
  webp_convert: "/tasks/webp-convert",
  text2markdown: "/tasks/text2markdown",
  text2excel: "/tasks/text2excel",
  table_generator: "/tasks/table_generator",
};
const FILE_TOOLS = new Set([
  "ocr", "transcribe", "remove_bg", "summarize", "translate", "upscale", "pdf2word", "ppt2pdf", "pdf2ppt", "image2pdf",
  "format_converter", "image_analyzer", "kvkk_redact", "blur", "compress_pdf", "md2word", "video_compress", "webp_convert",
]);

function zoneFields(tool, form) {
  const value = (id) => $(id).value;
  switch (tool) {
    case "compress_pdf": form.append("quality", value("compress-quality")); break;
    case "format_converter": form.append("conversion_direction", value("convert-direction")); break;
    case "webp_convert": form.append("format", value("webp-format")); break;
    case "image_analyzer": form.append("analyzer_language", value("analyzer-language")); break;
    case "summarize": form.append("summary_language", value("summary-language")); break;
    case "translate":
      form.append("source_language", value("source-language"));
      form.append("target_language", value("target-language"));
      break;
    case "kvkk_redact": {
      const ticked = [...document.querySelectorAll('input[name="kvkk"]:checked')].map((box) => box.value);
      form.append("options", JSON.stringify(ticked));
      break;
    }
    default: break;
  }
}

const ALL_ZONES = [
  "zone-compress", "zone-convert", "zone-webp", "zone-analyzer", "zone-summary-lang", "zone-translate", "zone-kvkk",
  "zone-rows", "zone-text", "zone-merge", "zone-split", "zone-delete", "zone-tts", "zone-search", "zone-outro",
  "zone-vt-options", "zone-vt-result", "zone-pending", "zone-live", "zone-logo", "zone-eraser", "zone-blur", "zone-crop",
];

// The open tool's own catalogue keys stay on its texts, so a language
// switch shows the same tool's texts in the other language.
function applyTextZone(view) {
  const [button, placeholder] = view.text || [null, null];
  const submit = $("text-submit");
  const area = $("text-input");
  submit.dataset.i18n = button || "btn-process-text";
  area.dataset.i18nPlaceholder = placeholder || "text-placeholder";
  submit.textContent = t(submit.dataset.i18n);
  area.placeholder = t(area.dataset.i18nPlaceholder);
}

function applyHint(view) {
  if (view.keepHint) return;
  const hint = $("file-hint");
  hint.dataset.i18n = view.hint || "file-hint-default";
  hint.textContent = t(hint.dataset.i18n);
  $("file-input").accept = view.accept || "";
}

function showOpeningZones(tool) {
  const view = TOOL_VIEWS[tool] || { upload: "yes" };
  for (const id of ALL_ZONES) hide($(id));
  for (const id of view.zones || []) show($(id));
  $("drop-zone").classList.toggle("hidden", view.upload === "none");
  $("upload-area").classList.toggle("hidden", view.upload !== "yes");
}

export function openTool(tool) {
  noteUserNavigation();
  state.currentTool = tool;
  const title = $("workspace-title");
  title.dataset.i18n = titleKey(tool);
  title.textContent = getToolDisplayName(tool);
  const view = TOOL_VIEWS[tool] || { upload: "yes" };
  applyHint(view);
  applyTextZone(view);
  closeJobsPanel();
  showWorkspace();
  resetWorkspace();
  $("back-btn").focus();
}

export function resetWorkspace() {
  endSubmissions();
  const tool = state.currentTool;
  hide($("processing-zone"));
  hide($("result-zone"));
  hide($("tracker-panel"));
  show($("workspace-header"));
  showOpeningZones(tool);
  $("file-input").value = "";
  $("text-input").value = "";
  const resultIcon = $("result-icon");
  resultIcon.className = "ph-fill ph-check-circle result-icon";
  resultIcon.style.color = "";
  show(resultIcon);
  $("result-title").textContent = t("result-complete");
  state.uploadedImageUrl = null;
  resetRows();
  resetForms();
  resetEraser();
  resetCrop();
  resetClientTools();
  clearResultViews();
  if (tool === "logo_watermark") resetLogo();
}

export function leaveWorkspace() {
  endSubmissions();
  showCatalogue();
}

export function handleFiles(file) {
  if (!file) return;
  const tool = state.currentTool;
  if (formIntake(tool, file)) return;
  if (tool === "video_translate") {
    startVideoTranslate(file);
    return;
  }
  // Editors and in-page tools take their files in their own zones.
  const editors = {
    logo_watermark: loadMainImage, magic_eraser: loadEraser, resize_image: openCrop,
    wordcounter: countFile, colorpicker: openPicker, interactive_blur: openBlur,
  };
  if (editors[tool]) editors[tool](file);
  else if (FILE_TOOLS.has(tool)) startProcessing(file);
}

function processingStatus(tool) {
  if (["summarize", "translate", "ocr", "blur"].includes(tool)) return t("status-ai-first");
  if (tool === "pdf2ppt") return t("status-pdf2ppt");
  return t("status-local-ai");
}

export async function startProcessing(file) {
  const tool = state.currentTool;
  wakeWorker(tool);
  const submission = beginSubmission();
  showProcessing(processingStatus(tool));
  const imageUrl = file.type && file.type.startsWith("image/") ? URL.createObjectURL(file) : null;
  state.uploadedImageUrl = imageUrl;
  const form = new FormData();
  form.append("file", file);
  zoneFields(tool, form);
  try {
    const answer = await postForm(ROUTES[tool], form);
    if (!answer.ok || !answer.body || !answer.body.task_id) {
      reportSubmissionFailure(submission, refusalText(answer, t("err-upload-failed")));
      return;
    }
    addJob(answer.body.task_id, tool, file.name, imageUrl, submission);
  } catch (error) {
    reportSubmissionFailure(submission, errorText(error));
  }
}

export async function startProcessingText(text) {
  const tool = state.currentTool;
  if (tool === "wordcounter") {
    showCounts(countText(text));
    return;
  }
  if (!ROUTES[tool]) return;
  wakeWorker(tool);
  const submission = beginSubmission();
  showProcessing(t("status-ai"));
  const form = new FormData();
  form.append("text", text);
  if (tool === "summarize") form.append("summary_language", $("summary-language").value);
  try {
    const answer = await postForm(ROUTES[tool], form);
    if (!answer.ok || !answer.body || !answer.body.task_id) {
      reportSubmissionFailure(submission, refusalText(answer, t("err-upload-failed")));
      return;
    }
    addJob(answer.body.task_id, tool, text.slice(0, 15) + "...", undefined, submission);
  } catch (error) {
    reportSubmissionFailure(submission, errorText(error));
  }
}

// Rows of Text to Excel.
function makeRow() {
  const row = el("div", { className: "excel-row" }, [
    el("input", { className: "col-name", attrs: { type: "text", "data-i18n-placeholder": "col-name-placeholder", placeholder: t("col-name-placeholder") } }),
    el("span", { text: ":" }),
    el("input", { className: "col-values", attrs: { type: "text", "data-i18n-placeholder": "col-values-placeholder", placeholder: t("col-values-placeholder") } }),
  ]);
  const remove = el("button", { className: "icon-btn", attrs: { type: "button", "aria-label": t("btn-remove-row") } }, [icon("trash")]);
  remove.addEventListener("click", () => {
    if ($("rows-list").children.length <= 1) {
      showError(t("err-one-row"));
      return;
    }
    row.remove();
  });
  row.append(remove);
  return row;
}

function resetRows() {
  $("rows-list").replaceChildren(makeRow());
}

function rowsText() {
  let text = "";
  for (const row of $("rows-list").children) {
    const name = row.querySelector(".col-name").value.trim();
    if (!name) continue;
    text += `${name}: ${row.querySelector(".col-values").value.trim()}\n`;
  }
  return text;
}

// Content tracker: one search, followed directly without a job record.
const TRACKER_POLL_MS = 2000;

async function startTrackerSearch() {
  const query = $("search-query").value.trim();
  if (!query) {
    showError(t("err-provide-tracker-query"));
    return;
  }
  if (!(await wakeWorker("content_tracker", { showFailure: true }))) return;
  hide($("zone-search"));
  hide($("workspace-header"));
  hide($("result-zone"));
  show($("processing-zone"));
  const form = new FormData();
  form.append("query", query);
  try {
    const answer = await postForm("/tasks/content-tracker", form);
    if (answer.body && answer.body.task_id) pollTaskStatus(answer.body.task_id);
    else showError(refusalText(answer, t("err-tracker-start")));
  } catch {
    showError(t("err-server"));
  }
}

export function pollTaskStatus(taskId) {
  $("status-text").textContent = t("status-transcribe");
  const began = Date.now();
  const timer = setInterval(async () => {
    if (Date.now() - began > JOB_LIMIT_MS) {
      clearInterval(timer);
      releaseWorker("content_tracker", taskId);
      showError(t("err-tracker-timeout"));
      return;
    }
    try {
      const response = await fetch(`${API_BASE}/tasks/${encodeURIComponent(taskId)}`, { cache: "no-store" });
      const record = await response.json();
      if (record.status === "SUCCESS") {
        clearInterval(timer);
        showResult(record.result);
        releaseWorker("content_tracker", taskId);
      } else if (record.status === "FAILURE") {
        clearInterval(timer);
        releaseWorker("content_tracker", taskId);
        showError(record.error || t("err-job-failed"));
      }
    } catch (error) {
      console.warn(`following ${taskId}:`, error);
    }
  }, TRACKER_POLL_MS);
}

function isTextTarget(target) {
  if (!target || !target.tagName) return false;
  if (target.tagName === "TEXTAREA") return true;
  return target.tagName === "INPUT" && ["text", "search", "url", "email", ""].includes(target.type);
}

export function initWorkspace() {
  setJobViews({
    leave: () => {
      resetWorkspace();
      leaveWorkspace();
    },
    reset: () => resetWorkspace(),
    showResult,
    showFailure,
  });
  $("back-btn").addEventListener("click", leaveWorkspace);
  $("back-to-tools").addEventListener("click", leaveWorkspace);
  $("process-another").addEventListener("click", () => resetWorkspace());
  $("browse-btn").addEventListener("click", () => $("file-input").click());
  $("file-input").addEventListener("change", (event) => {
    const file = event.target.files[0];
    if (file) handleFiles(file);
  });

  const zone = $("drop-zone");
  for (const name of ["dragenter", "dragover"]) {
    zone.addEventListener(name, (event) => {
      event.preventDefault();
      zone.classList.add("drag-over");
    });
  }
  zone.addEventListener("dragleave", (event) => {
    if (!zone.contains(event.relatedTarget)) zone.classList.remove("drag-over");
  });
  zone.addEventListener("drop", (event) => {
    event.preventDefault();
    zone.classList.remove("drag-over");
    const files = event.dataTransfer ? [...event.dataTransfer.files] : [];
    // Rows dragged inside the merge list carry no files.
    if (files.length === 0) return;
    if (state.currentTool === "merge_pdf") {
      alert(t("err-drag-drop-merge"));
      return;
    }
    handleFiles(files[0]);
  });
  // Dropped files outside the zone must not replace the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());

  document.addEventListener("paste", (event) => {
    if ($("workspace").classList.contains("hidden")) return;
    if (isTextTarget(event.target)) return;
    const files = [...((event.clipboardData && event.clipboardData.files) || [])];
    if (files.length === 0) return;
    event.preventDefault();
    if (state.currentTool === "merge_pdf") {
      formIntake("merge_pdf_paste", files);
      return;
    }
    handleFiles(files[0]);
  });

  $("text-submit").addEventListener("click", () => {
    const text = $("text-input").value.trim();
    if (text) startProcessingText(text);
  });
  $("add-row-btn").addEventListener("click", () => $("rows-list").append(makeRow()));
  $("gen-excel-btn").addEventListener("click", () => {
    const text = rowsText();
    if (!text) {
      showError(t("err-rows-empty"));
      return;
    }
    startProcessingText(text);
  });
  $("search-btn").addEventListener("click", startTrackerSearch);
  $("search-query").addEventListener("keydown", (event) => {
    if (event.key === "Enter") startTrackerSearch();
  });
  resetRows();
}
