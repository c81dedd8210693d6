// The Models view: every model a tool uses, whether it is on this machine,
// how large it is, the tools it serves, and the folder to place it in by
// hand. Nothing is fetched unless the user presses "Download": on a
// metered link the view only ever looks at the disk.
import { $, el, icon, show, hide, state, API_BASE, serverText } from "./common.js";
import { t, getToolDisplayName, onLanguageChange, closeSettings } from "./shell.js";
import { showToast } from "./view.js";
import { addJob, renderJobs } from "./jobs.js";
import {
  setKnownModels, setModelOpener, formatBytes, noteDownload, forgetDownload, downloadBar,
} from "./model_links.js";

const POLL_MS = 500;
let models = [];
// Model name to its running fetch: task id and the last progress seen.
const fetching = new Map();
let pollTimer = null;
// The row a failure's link asked for: marked while the view stays open,
// brought into sight and focused once.
let highlighted = null;
let focusPending = false;

function viewVisible() {
  return !$("models-view").classList.contains("hidden");
}

export async function loadModels() {
  try {
    const response = await fetch(`${API_BASE}/models`, { cache: "no-store" });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const body = await response.json();
    models = Array.isArray(body.models) ? body.models : [];
  } catch (error) {
    console.warn("reading the models:", error);
    if (viewVisible()) $("models-list").replaceChildren(el("p", { className: "error-text", text: t("models-unreachable") }));
    return false;
  }
  for (const model of models) {
    if (model.task_id && !fetching.has(model.name)) fetching.set(model.name, { taskId: model.task_id, download: null });
  }
  setKnownModels(models);
  if (fetching.size > 0) startPolling();
  if (viewVisible()) renderModels();
  return true;
}

function statusText(model) {
  if (fetching.has(model.name)) return t("models-status-downloading");
  return t(`models-status-${model.status}`);
}

function sizeText(model) {
  const size = formatBytes(model.size);
  return model.size_exact ? size : `${t("models-about")} ${size}`;
}

function toolNames(model) {
  return (model.tools || []).map((tool) => getToolDisplayName(tool)).join(", ");
}

async function copyFolder(model, button) {
  const text = model.folder;
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    // A page without the clipboard permission: select the path for the user instead.
    const code = button.parentElement.querySelector(".model-folder-path");
    const range = document.createRange();
    range.selectNodeContents(code);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  showToast(copied ? t("models-copied") : t("models-copy-select"), copied ? "check-circle" : "info");
}

function modelRow(model) {
  const running = fetching.get(model.name);
  const status = running ? "downloading" : model.status;
  const row = el("div", {
    className: `model-row model-${status}`,
    attrs: { "data-model": model.name, id: `model-row-${model.name}`, tabindex: "-1" },
  });
  const badge = el("span", { className: `model-status ${status}`, text: statusText(model) });
  const head = el("div", { className: "model-head" }, [
    el("div", { className: "model-name" }, [
      icon("cube"),
      el("strong", { text: model.name }),
      el("span", { className: "muted model-title", text: titleText(model) }),
    ]),
    badge,
  ]);
  const facts = el("div", { className: "model-facts" }, [
    el("span", { className: "model-size", text: sizeText(model) }),
    el("span", { className: "model-tools", text: `${t("models-tools")}: ${toolNames(model)}` }),
  ]);
  row.append(head, facts);
  if (model.classic_fallback) {
    row.append(el("p", { className: "model-without muted", text: `${t("models-runs-without")} ${withoutText(model)}` }));
  }
  for (const file of model.files || []) {
    if (file.problem) row.append(el("p", { className: "model-problem", text: `${file.name} ${file.problem}` }));
  }
  if (model.problem) row.append(el("p", { className: "model-problem", text: model.problem }));
  if (running && running.download) row.append(downloadBar(`model:${model.name}`, running.download));
  else if (running) row.append(el("div", { className: "download-progress" }, [el("div", { className: "download-track indeterminate" }, [el("div", { className: "download-fill" })]), el("span", { className: "muted", text: t("models-waiting") })]));
  else if (model.status === "partial") {
    row.append(el("p", { className: "muted model-partial", text: `${t("models-partial")} ${formatBytes(model.partial_bytes)}` }));
  }

  const actions = el("div", { className: "model-actions" });
  if (model.fetchable && !model.present && !running) {
    actions.append(el("button", {
      className: "btn btn-primary btn-small model-download", attrs: { type: "button" },
      on: { click: () => startDownload(model) },
    }, [icon("download-simple"), el("span", { text: model.status === "partial" ? t("models-resume") : t("models-download") })]));
  }
  if (!running && (model.bytes > 0 || model.partial_bytes > 0)) {
    const label = el("span", { text: armed.has(model.name) ? t("models-delete-sure") : t("models-delete") });
    const button = el("button", {
      className: `btn btn-ghost btn-small model-delete${armed.has(model.name) ? " armed" : ""}`, attrs: { type: "button" },
    }, [icon("trash"), label]);
    button.addEventListener("click", () => pressDelete(model));
    actions.append(button);
  }
  if (!model.fetchable) actions.append(el("span", { className: "muted", text: t("models-by-hand") }));
  row.append(actions);

  if (!model.folder) return row;
  const folder = el("div", { className: "model-folder" }, [
    el("span", { className: "muted", text: `${t("models-folder")}:` }),
    el("code", { className: "model-folder-path", text: model.folder }),
  ]);
  const copy = el("button", {
    className: "icon-btn model-copy",
    attrs: { type: "button", title: t("models-copy"), "aria-label": t("models-copy") },
  }, [icon("copy")]);
  copy.addEventListener("click", () => copyFolder(model, copy));
  folder.append(copy);
  row.append(folder);
  for (const other of model.also_in || []) {
    row.append(el("div", { className: "model-folder model-also" }, [
      el("span", { className: "muted", text: `${t("models-also-in")}:` }),
      el("code", { className: "model-folder-path", text: other }),
    ]));
  }
  const names = (model.files || []).map((file) => file.name).join(", ");
  row.append(el("p", { className: "muted model-files", text: `${t("models-files")}: ${names}` }));
  return row;
}

function titleText(model) {
  const key = `model-title-${model.name}`;
  const text = t(key);
  return text === key ? model.title : text;
}

function withoutText(model) {
  const key = `model-without-${model.name}`;
  const text = t(key);
  return text === key ? model.without : text;
}

export function renderModels() {
  const list = $("models-list");
  // The rows are rebuilt while downloads run: what had the focus keeps it.
  const active = document.activeElement;
  const focusedRow = active && list.contains(active) ? active.closest(".model-row") : null;
  const focusedName = focusedRow ? focusedRow.dataset.model : null;
  const focusedControl = focusedRow && active !== focusedRow ? (active.className.split(" ").find((name) => name.startsWith("model-")) || null) : null;
  list.replaceChildren(...models.map(modelRow));
  if (focusedName) {
    const row = document.getElementById(`model-row-${focusedName}`);
    const control = row && focusedControl ? row.querySelector(`.${focusedControl}`) : null;
    if (control) control.focus();
    else if (row) row.focus();
  }
  if (!highlighted) return;
  const row = document.getElementById(`model-row-${highlighted}`);
  if (!row) return;
  row.classList.add("model-focus");
  if (focusPending) {
    focusPending = false;
    row.scrollIntoView({ block: "center" });
    row.focus();
  }
}

async function startDownload(model) {
  let body;
  try {
    const response = await fetch(`${API_BASE}/models/${encodeURIComponent(model.name)}/fetch`, { method: "POST" });
    body = await response.json();
    if (!response.ok) throw new Error(body && body.detail ? serverText(String(body.detail)) : `HTTP ${response.status}`);
  } catch (error) {
    showToast(`${t("models-download-failed")} ${error.message}`, "warning-circle", { warning: true });
    return;
  }
  fetching.set(model.name, { taskId: body.task_id, download: null });
  // One job per download: a press that joined a running one adds none.
  if (!state.jobs.some((job) => job.id === body.task_id)) {
    addJob(body.task_id, "models", model.name, null, { current: () => false });
  }
  renderModels();
  startPolling();
}

// A model of gigabytes is not lost to one stray click: the first press
// asks, a second within a few seconds deletes.
const armed = new Map();
const ARMED_MS = 6000;

function pressDelete(model) {
  if (!armed.has(model.name)) {
    armed.set(model.name, setTimeout(() => {
      armed.delete(model.name);
      if (viewVisible()) renderModels();
    }, ARMED_MS));
    renderModels();
    return;
  }
  clearTimeout(armed.get(model.name));
  armed.delete(model.name);
  deleteModel(model);
}

async function deleteModel(model) {
  try {
    const response = await fetch(`${API_BASE}/models/${encodeURIComponent(model.name)}`, { method: "DELETE" });
    const body = await response.json();
    if (!response.ok) throw new Error(body && body.detail ? serverText(String(body.detail)) : `HTTP ${response.status}`);
  } catch (error) {
    showToast(`${t("models-delete-failed")} ${error.message}`, "warning-circle", { warning: true });
  }
  await loadModels();
}

function startPolling() {
  if (pollTimer) return;
  pollTimer = setInterval(pollFetches, POLL_MS);
}

async function pollFetches() {
  if (fetching.size === 0) {
    clearInterval(pollTimer);
    pollTimer = null;
    return;
  }
  let ended = false;
  for (const [name, run] of fetching) {
    try {
      const response = await fetch(`${API_BASE}/tasks/${encodeURIComponent(run.taskId)}`, { cache: "no-store" });
      const record = await response.json();
      if (record.status === "PROGRESS" && record.result && record.result.download) {
        run.download = record.result.download;
        noteDownload(`model:${name}`, run.download);
      } else if (record.status === "SUCCESS" || record.status === "FAILURE" || record.status === "REVOKED") {
        fetching.delete(name);
        forgetDownload(`model:${name}`);
        ended = true;
        if (record.status === "FAILURE") {
          showToast(`${name}: ${serverText(String(record.error || t("err-job-failed")))}`, "warning-circle", { warning: true });
        }
      }
    } catch (error) {
      console.warn(`following the download of ${name}:`, error);
    }
  }
  if (ended) await loadModels();
  else if (viewVisible()) renderModels();
}

// Opens the view, with the row of `name` in sight when given.
export function openModels(name = null) {
  highlighted = name;
  focusPending = !!name;
  closeSettings();
  hide($("catalogue"));
  hide($("hero"));
  hide($("workspace"));
  $("jobs-panel").classList.remove("open");
  $("jobs-panel").setAttribute("aria-hidden", "true");
  show($("models-view"));
  document.querySelectorAll(".nav-link").forEach((link) => link.classList.toggle("active", link.id === "nav-models"));
  if (models.length) renderModels();
  loadModels();
}

function closeModels() {
  if (!viewVisible()) return;
  hide($("models-view"));
  $("nav-models").classList.remove("active");
  $("nav-tools").classList.add("active");
}

export function initModels() {
  const open = (event) => {
    event.preventDefault();
    openModels();
  };
  $("nav-models").addEventListener("click", open);
  $("settings-models-btn").addEventListener("click", open);
  $("models-refresh").addEventListener("click", () => loadModels());
  // Whatever shows the catalogue or a workspace leaves this view.
  const observer = new MutationObserver(() => {
    if (!$("catalogue").classList.contains("hidden") || !$("workspace").classList.contains("hidden")) closeModels();
  });
  for (const id of ["catalogue", "workspace"]) observer.observe($(id), { attributes: true, attributeFilter: ["class"] });
  onLanguageChange(() => {
    if (viewVisible()) renderModels();
    renderJobs();
  });
  setModelOpener(openModels);
  // The list only reads the disk; failures can then link their model's row.
  loadModels().then(() => renderJobs());
}
