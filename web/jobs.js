// Job records, the jobs panel, the global poll and toasts. The records are
// kept in the browser's storage too, so a reload or a second tab of the page
// follows the same jobs and can still open their results.
import { $, el, icon, state, API_BASE, recordFailure, serverText } from "./common.js";
import { workerOf } from "./tools.js";
import { t, getToolDisplayName, showWorkspace } from "./shell.js";
import { wakeWorker, releaseWorker, onWakeSettled } from "./bridge.js";
import { showToast, setToastActions } from "./view.js";
import { modelLink, modelMentioned, noteDownload, forgetDownload, downloadBar } from "./model_links.js";

const POLL_INTERVAL_MS = 2500;
// How long a task is followed before the page gives up on it.
export const JOB_LIMIT_MS = 6 * 60 * 60 * 1000;
const TOAST_MS = 3000;
const STORE_KEY = "bexlo_jobs";
// What a stored record holds; the uploaded image's page-local address does
// not outlive the page, so it is not kept.
const STORED_FIELDS = ["id", "tool", "toolName", "inputName", "state", "time", "startedAt", "result", "error", "step", "download"];

function clockTime(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

function expired(job, now = Date.now()) {
  return !(now - Number(job.startedAt) <= JOB_LIMIT_MS);
}

function readStore() {
  try {
    const stored = JSON.parse(localStorage.getItem(STORE_KEY) || "[]");
    if (!Array.isArray(stored)) return [];
    return stored.filter((job) => job && typeof job.id === "string" && typeof job.tool === "string" && !expired(job));
  } catch {
    return [];
  }
}

function saveJobs() {
  const records = state.jobs.map((job) => Object.fromEntries(STORED_FIELDS.map((field) => [field, job[field] ?? null])));
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(records));
  } catch (error) {
    console.warn("storing the job list:", error);
  }
}

// Takes the stored list as it is now, keeping what only this page knows.
function adoptStore() {
  const known = new Map(state.jobs.map((job) => [job.id, job]));
  state.jobs = readStore().map((job) => ({ ...job, imageUrl: known.get(job.id)?.imageUrl || null }));
  renderJobs();
}

// `submission` (from the workspace) tells whether the user is still looking
// at the form that sent this task; when they have moved on, the page stays
// where they are and only the panel and a toast tell of the new job.
export function addJob(taskId, tool, inputName, imageUrl, submission) {
  wakeWorker(tool);
  const now = new Date();
  const toolName = tool === "models" ? t("models-job-title") : getToolDisplayName(tool);
  state.jobs = state.jobs.filter((job) => job.id !== taskId);
  state.jobs.unshift({
    id: taskId,
    tool,
    toolName,
    inputName: inputName || t("input-text"),
    state: "processing",
    time: clockTime(now),
    startedAt: now.getTime(),
    result: null,
    error: null,
    imageUrl: imageUrl || null,
    step: null,
    download: null,
  });
  saveJobs();
  renderJobs();
  const stay = submission && !submission.current();
  if (!stay) {
    views.leave();
    waitingOn = { taskId, since: now.getTime() };
  }
  const toast = showToast(`${toolName}${t("toast-started")}`, "rocket-launch", { opensJobs: true });
  if (!stay) toast.focus();
}

// The job the user just submitted and left for the catalogue, until they open
// anything else: a quick result then shows by itself, as if they had waited.
let waitingOn = null;
const OPENS_BY_ITSELF_MS = 30000;

export function noteUserNavigation() {
  waitingOn = null;
}

function opensByItself(job) {
  const waited = waitingOn;
  waitingOn = null;
  return !!waited && waited.taskId === job.id && Date.now() - waited.since <= OPENS_BY_ITSELF_MS &&
    $("workspace").classList.contains("hidden") && !$("jobs-panel").classList.contains("open");
}

// What the jobs panel shows through the workspace above it: leaving the
// workspace after a submission, making it ready for a job's tool, and a
// job's result or failure. The workspace sets them (setJobViews).
const views = { leave: () => {}, reset: () => {}, showResult: () => {}, showFailure: () => {} };
export function setJobViews(given) {
  Object.assign(views, given);
}

// A finished task whose record reports a failure ends as a failed job.
export function updateJob(taskId, newState, result, error) {
  const job = state.jobs.find((item) => item.id === taskId);
  if (!job) return;
  let next = newState;
  if (result !== undefined) job.result = result;
  if (next === "success") {
    const reported = recordFailure(result);
    if (reported !== null) {
      next = "failed";
      job.error = reported;
    }
  }
  if (next === "failed" && error !== undefined) job.error = error;
  job.state = next;
  if (next !== "processing") job.download = null;
  saveJobs();
  if (next === "success" || next === "failed") {
    releaseWorker(job.tool, job.id);
    forgetDownload(job.id);
  }
  renderJobs();
  if (next === "success" && opensByItself(job)) {
    openJobResult(job.id);
    return;
  }
  if (next === "success") showToast(`${job.toolName} ${t("toast-completed")}`, "check-circle", { opensJobs: true, opens: job.id });
  else if (next === "failed") showToast(`${job.toolName} ${t("toast-failed")}`, "warning-circle", { opensJobs: true, warning: true });
}

export function deleteJob(taskId) {
  state.jobs = state.jobs.filter((job) => job.id !== taskId);
  saveJobs();
  renderJobs();
}

function updateBadge() {
  const running = state.jobs.filter((job) => job.state === "processing").length;
  const badge = $("jobs-badge");
  badge.textContent = String(running);
  badge.classList.toggle("hidden", running === 0);
}

function stateBadge(job) {
  if (job.state === "processing")
    return el("span", { className: "job-state processing" }, [icon("spinner", { className: "spin" }), el("span", { text: t("jobs-processing") })]);
  if (job.state === "success") return el("span", { className: "job-state success", text: t("jobs-completed").toLocaleUpperCase(state.lang) });
  return el("span", { className: "job-state failed", text: t("jobs-failed").toLocaleUpperCase(state.lang) });
}

// The reason a processing job waits in vain: its worker's wake failed and
// the task has reported no progress.
function blockedReason(job) {
  if (job.state !== "processing" || job.step) return null;
  return state.wakeFailures[workerOf(job.tool)] || null;
}

function jobCard(job) {
  const remove = el("button", {
    className: "icon-btn job-remove",
    attrs: { type: "button", title: t("jobs-remove"), "aria-label": t("jobs-remove") },
    on: { click: () => deleteJob(job.id) },
  }, [icon("trash")]);
  const card = el("div", { className: `job-card ${job.state}`, attrs: { "data-job": job.id, tabindex: "-1" } }, [
    el("div", { className: "job-head" }, [
      el("div", { className: "job-tool" }, [icon("wrench"), el("span", { text: job.toolName })]),
      el("div", { className: "job-head-right" }, [stateBadge(job), remove]),
    ]),
    el("div", { className: "job-file" }, [icon("file"), el("span", { className: "job-file-name", text: job.inputName })]),
    el("div", { className: "job-time", text: job.time }),
  ]);
  const blocked = blockedReason(job);
  if (blocked) {
    card.append(
      el("p", { className: "job-error job-blocked" }, [el("span", { text: t("jobs-worker-failed") }), el("span", { className: "job-reason", text: blocked })]),
      el("button", {
        className: "btn btn-ghost btn-small job-dismiss", attrs: { type: "button" }, text: t("jobs-dismiss"),
        on: { click: () => deleteJob(job.id) },
      }),
    );
  } else if (job.state === "processing") {
    if (job.step) card.append(el("div", { className: "job-step", text: job.step }));
    // A download tells its bytes: a real bar with the speed and time left.
    if (job.download) {
      card.append(downloadBar(job.id, job.download));
      return card;
    }
    const bar = el("div", { className: "progress-bar" });
    // The bar is a fixed animation; starting it in the past keeps its place
    // across rebuilds.
    const elapsed = Math.floor((Date.now() - job.startedAt) / 1000);
    bar.style.animationDelay = `-${elapsed}s`;
    card.append(el("div", { className: "progress-track" }, [bar]));
  }
  if (job.state === "success" && job.result) {
    card.append(el("button", {
      className: "btn btn-primary btn-small job-view",
      attrs: { type: "button" },
      text: t("jobs-view"),
      on: { click: () => openJobResult(job.id) },
    }));
  }
  if (job.state === "failed") {
    card.append(el("p", { className: "job-error", text: job.error ? serverText(job.error) : t("err-job-failed") }));
    const link = modelLink(modelMentioned(job.error, job.tool));
    if (link) card.append(link);
    card.append(el("button", {
      className: "btn btn-ghost btn-small job-view",
      attrs: { type: "button" },
      text: t("jobs-view-error"),
      on: { click: () => openJobResult(job.id) },
    }));
  }
  return card;
}

export function renderJobs() {
  const list = $("jobs-list");
  list.replaceChildren();
  if (state.jobs.length === 0) list.append(el("p", { className: "jobs-empty", text: t("jobs-empty") }));
  for (const job of state.jobs) list.append(jobCard(job));
  updateBadge();
}

// A wake has ended: the cards of that worker's jobs show whether they wait in vain.
export function wakeSettled(worker) {
  if (state.jobs.some((job) => job.state === "processing" && workerOf(job.tool) === worker)) renderJobs();
}

export function openJobsPanel() {
  noteUserNavigation();
  renderJobs();
  $("jobs-panel").classList.add("open");
  $("jobs-panel").setAttribute("aria-hidden", "false");
  $("jobs-close").focus();
}

export function closeJobsPanel() {
  const panel = $("jobs-panel");
  const hadFocus = panel.contains(document.activeElement);
  panel.classList.remove("open");
  panel.setAttribute("aria-hidden", "true");
  if (hadFocus) $("nav-jobs").focus();
}

export function jobsPanelOpen() {
  return $("jobs-panel").classList.contains("open");
}

export function openJobResult(taskId) {
  const job = state.jobs.find((item) => item.id === taskId);
  if (!job) return;
  noteUserNavigation();
  const failed = job.state === "failed";
  if (!failed && (job.state !== "success" || !job.result)) return;
  closeJobsPanel();
  showWorkspace();
  state.currentTool = job.tool;
  views.reset(job.tool);
  const title = $("workspace-title");
  delete title.dataset.i18n;  // a job's result, not the tool's own title
  title.textContent = `${job.toolName}${t("result-suffix")}`;
  state.uploadedImageUrl = job.imageUrl || null;
  if (failed) views.showFailure(job.error ? serverText(job.error) : t("err-job-failed"));
  else views.showResult(job.result);
  $("result-title").focus();
}

async function pollJob(job) {
  if (Date.now() - job.startedAt > JOB_LIMIT_MS) {
    updateJob(job.id, "failed", undefined, t("err-job-timeout"));
    return;
  }
  try {
    const response = await fetch(`${API_BASE}/tasks/${encodeURIComponent(job.id)}`, { cache: "no-store" });
    const record = await response.json();
    // The list may have been replaced meanwhile (another tab); follow the record by id.
    const current = state.jobs.find((item) => item.id === job.id);
    if (!current || current.state !== "processing") return;
    if (record.status === "SUCCESS") updateJob(job.id, "success", record.result);
    else if (record.status === "FAILURE") updateJob(job.id, "failed", undefined, record.error ? String(record.error) : t("err-job-failed"));
    else if (record.status === "PROGRESS" && record.result && record.result.step) {
      current.step = String(record.result.step);
      current.download = record.result.download && typeof record.result.download === "object" ? record.result.download : null;
      if (current.download) noteDownload(current.id, current.download);
      saveJobs();
      renderJobs();
    }
  } catch (error) {
    console.warn(`polling ${job.id}:`, error);
  }
}

async function pollTick() {
  const running = state.jobs.filter((job) => job.state === "processing");
  for (const job of running) await pollJob(job);
}

export function startPolling() {
  setInterval(pollTick, POLL_INTERVAL_MS);
}

export function initJobs() {
  $("jobs-close").addEventListener("click", closeJobsPanel);
  state.jobs = readStore().map((job) => ({ ...job, imageUrl: null }));
  // Expired records leave the storage as well.
  saveJobs();
  window.addEventListener("storage", (event) => {
    if (event.key === STORE_KEY || event.key === null) adoptStore();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && jobsPanelOpen()) closeJobsPanel();
  });
  renderJobs();
}

// Toasts open the jobs panel and a finished job's result.
setToastActions({ openJobs: openJobsPanel, openResult: openJobResult });
onWakeSettled(wakeSettled);
