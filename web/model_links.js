// What the lower layers need to know of the models: the list the
// orchestrator answers (GET /models), which model a failure names, a link
// to that model's row in the Models view, and a download's bar with its
// speed and time left. The Models view (models.js) fills the list and opens
// the rows.
import { el, icon, state } from "./common.js";
import { t } from "./shell.js";

let known = [];
let opener = null;
const listeners = [];

export function setKnownModels(models) {
  known = Array.isArray(models) ? models : [];
  for (const listener of listeners) listener();
}

export function knownModels() {
  return known;
}

export function onKnownModels(listener) {
  listeners.push(listener);
}

export function setModelOpener(open) {
  opener = open;
}

// The model a failure's text names: its repository (as an id or as the hub
// cache's folder name) or one of its files. Where several models share a
// file name, the one serving `tool` wins.
export function modelMentioned(text, tool = state.currentTool) {
  if (!text || known.length === 0) return null;
  const message = String(text);
  const found = [];
  for (const model of known) {
    const repo = model.source && model.source.repo;
    let hit = false;
    if (repo && (message.includes(repo) || message.includes(`models--${repo.replace("/", "--")}`))) hit = true;
    for (const file of model.files || []) {
      // Names shared by every hub model's folder say nothing alone.
      if (/^(config|tokenizer_config|special_tokens_map|preprocessor_config)\.json$|^vocab\.txt$|^model\.safetensors$/.test(file.name)) continue;
      if (message.includes(file.name)) hit = true;
    }
    if (hit) found.push(model);
  }
  if (found.length === 0) return null;
  const serving = found.find((model) => (model.tools || []).includes(tool));
  return (serving || found[0]).name;
}

// A button that opens the model's row, or null without a Models view.
export function modelLink(name) {
  if (!name || !opener) return null;
  return el("button", {
    className: "btn btn-ghost btn-small model-link",
    attrs: { type: "button", "data-model": name },
    on: { click: () => opener(name) },
  }, [icon("cube"), el("span", { text: `${t("models-open-row")} ${name}` })]);
}

export function formatBytes(bytes) {
  const value = Number(bytes) || 0;
  if (value >= 1e9) return `${(value / 1e9).toFixed(2)} GB`;
  if (value >= 1e6) return `${(value / 1e6).toFixed(1)} MB`;
  if (value >= 1e3) return `${Math.round(value / 1e3)} kB`;
  return `${value} B`;
}

function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} ${t("models-seconds")}`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} ${t("models-minutes")} ${s % 60} ${t("models-seconds")}`;
  return `${Math.floor(m / 60)} ${t("models-hours")} ${m % 60} ${t("models-minutes")}`;
}

// Samples of each download (by key) as the polls see them: the speed is
// taken over the last few seconds, so a pause shows as slowing down.
const samples = new Map();
const WINDOW_MS = 8000;

export function noteDownload(key, download) {
  if (!download || typeof download.done !== "number") return;
  const list = samples.get(key) || [];
  const now = Date.now();
  const last = list[list.length - 1];
  // A new file of the model starts from nothing again.
  if (last && (download.done < last.done || download.file !== last.file)) list.length = 0;
  if (!last || last.done !== download.done || list.length === 0) list.push({ at: now, done: download.done, file: download.file });
  while (list.length > 2 && now - list[0].at > WINDOW_MS) list.shift();
  samples.set(key, list);
}

export function forgetDownload(key) {
  samples.delete(key);
}

// The bar of a download: a determinate bar when the total is known, with
// bytes done of total, the speed and the time left once there are two samples.
export function downloadBar(key, download) {
  const total = Number(download.total) || 0;
  const done = Number(download.done) || 0;
  const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : null;
  const bar = el("div", { className: "download-fill" });
  bar.style.width = percent === null ? "100%" : `${percent}%`;
  const track = el("div", {
    className: `download-track${percent === null ? " indeterminate" : ""}`,
    attrs: { role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": String(percent ?? 0) },
  }, [bar]);
  const parts = [total > 0 ? `${formatBytes(done)} / ${formatBytes(total)}` : formatBytes(done)];
  const list = samples.get(key) || [];
  if (list.length >= 2) {
    const first = list[0];
    const last = list[list.length - 1];
    const seconds = (last.at - first.at) / 1000;
    const speed = seconds > 0 ? (last.done - first.done) / seconds : 0;
    if (speed > 0) {
      parts.push(`${formatBytes(speed)}/s`);
      if (total > done) parts.push(`${formatDuration((total - done) / speed)} ${t("models-left")}`);
    }
  }
  const file = download.count > 1 ? `${download.file} (${download.index + 1}/${download.count})` : download.file;
  return el("div", { className: "download-progress", attrs: { "data-download": key } }, [
    track,
    el("div", { className: "download-figures" }, [
      el("span", { className: "download-file", text: file || "" }),
      el("span", { className: "download-numbers", text: parts.join(" · ") }),
    ]),
  ]);
}

// What a finished record says it could not do for want of a model: the
// redactor's notice in the page's language, and a link to each model's row.
export function recordNotes(tool, record) {
  const notes = [];
  if (!record || typeof record !== "object") return notes;
  if (tool === "kvkk_redact" && record.notice) {
    notes.push(el("p", { className: "hint record-notice kvkk-notice", text: t("note-kvkk-no-recogniser") }));
  }
  const missing = Array.isArray(record.missing_models) ? record.missing_models : [];
  for (const name of missing) {
    const link = modelLink(String(name));
    if (link) notes.push(link);
  }
  return notes;
}
