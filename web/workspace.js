// The tool workspace: opening tools, their zones, file and text intake,
// generic submissions, the content tracker search and the error view.
import { $, el, icon, show, hide, state, API_BASE } from "./common.js";
import { toolOf, titleKey } from "./tools.js";
import { t, showWorkspace, showCatalogue, getToolDisplayName } from "./shell.js";
import { wakeWorker, releaseWorker } from "./bridge.js";
import { closeJobsPanel, JOB_LIMIT_MS, noteUserNavigation, setJobViews } from "./jobs.js";
import { submitTask } from "./submit.js";
import { showError, showProcessing, showToast, endSubmissions, beginSubmission } from "./view.js";
import { showResult, showFailure, clearResultViews } from "./results.js";
import { formIntake, resetForms, startVideoTranslate } from "./forms.js";
import { loadMainImage, resetLogo } from "./editor_logo.js";
import { loadEraser, resetEraser } from "./editor_eraser.js";
import { openCrop, resetCrop } from "./editor_crop.js";
import { countFile, countText, showCounts, openPicker, openBlur, resetClientTools } from "./client_tools.js";

// A tool's opening state (upload area, hint and filter, zones, text zone),
// its route, fields and intake come from its record in tools.js.

// The form fields a tool's zones add: an element's value, or the ticked
// boxes of a name as a JSON list.
function zoneFields(tool, form) {
  for (const [name, source] of Object.entries(toolOf(tool).fields || {})) {
    if (typeof source === "string") form.append(name, $(source).value);
    else {
      const ticked = [...document.querySelectorAll(`input[name="${CSS.escape(source.checked)}"]:checked`)].map((box) => box.value);
      form.append(name, JSON.stringify(ticked));
    }
  }
}

// What takes a chosen file, by the name a tool's record gives as its intake:
// `take` a chosen, dropped or pasted file; `drop` and `paste` all the files
// of a drop or a paste, where the intake takes those its own way; `text` a
// pasted text taken in the page; `reopen` runs when its workspace is reset.
const INTAKES = {
  submit: { take: (file) => startProcessing(file) },
  // The merge list takes every pasted PDF, and files only through its own picker otherwise.
  merge: { drop: () => alert(t("err-drag-drop-merge")), paste: (files) => formIntake("merge_pdf_paste", files) },
  form: { take: (file) => formIntake(state.currentTool, file) },
  "video-translate": { take: startVideoTranslate },
  logo: { take: loadMainImage, reopen: resetLogo },
  eraser: { take: loadEraser },
  crop: { take: openCrop },
  counter: { take: countFile, text: (text) => showCounts(countText(text)) },
  picker: { take: openPicker },
  "blur-brush": { take: openBlur },
};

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
  const view = toolOf(tool);
  for (const zone of document.querySelectorAll("#workspace .tool-zone")) hide(zone);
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
  const view = toolOf(tool);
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
  const { reopen } = currentIntake();
  if (reopen) reopen();
}

export function leaveWorkspace() {
  endSubmissions();
  showCatalogue();
}

function currentIntake() {
  return INTAKES[toolOf(state.currentTool).intake] || {};
}

export function handleFiles(file) {
  if (!file) return;
  const { take } = currentIntake();
  if (take) take(file);
}

export async function startProcessing(file) {
  const tool = state.currentTool;
  const submission = beginSubmission();
  showProcessing(t(toolOf(tool).status || "status-local-ai"));
  const imageUrl = file.type && file.type.startsWith("image/") ? URL.createObjectURL(file) : null;
  state.uploadedImageUrl = imageUrl;
  const form = new FormData();
  form.append("file", file);
  zoneFields(tool, form);
  await submitTask({ tool, form, inputName: file.name, imageUrl, submission, fallback: t("err-upload-failed") });
}

export async function startProcessingText(text) {
  const tool = state.currentTool;
  const entry = toolOf(tool);
  const local = currentIntake().text;
  if (local) {
    local(text);
    return;
  }
  if (!entry.text || !entry.route) return;
  const submission = beginSubmission();
  showProcessing(t("status-ai"));
  const form = new FormData();
  form.append("text", text);
  zoneFields(tool, form);
  await submitTask({ tool, form, inputName: text.slice(0, 15) + "...", submission, fallback: t("err-upload-failed") });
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
  await submitTask({
    tool: "content_tracker", form, fallback: t("err-tracker-start"), unreachable: t("err-server"), wake: false,
    accepted: pollTaskStatus,
  });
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
    const { drop } = currentIntake();
    if (drop) drop(files);
    else handleFiles(files[0]);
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
    const { paste } = currentIntake();
    if (paste) paste(files);
    else handleFiles(files[0]);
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
