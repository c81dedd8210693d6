// Job records, the jobs panel, the global poll and toasts.
import { $, el, icon, show, hide, state, API_BASE } from "./common.js";
import { t, getToolDisplayName, showWorkspace } from "./shell.js";
import { wakeWorker, releaseWorker } from "./bridge.js";
import { resetWorkspace, leaveWorkspace } from "./workspace.js";
import { showResult } from "./results.js";

const POLL_INTERVAL_MS = 2500;
const JOB_LIMIT_MS = 6 * 60 * 60 * 1000;
const TOAST_MS = 3000;

function clockTime(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

export function addJob(taskId, tool, inputName, imageUrl) {
  wakeWorker(tool);
  const now = new Date();
  const toolName = getToolDisplayName(tool);
  state.jobs.unshift({
    id: taskId,
    tool,
    toolName,
    inputName: inputName || "Text Input",
    state: "processing",
    time: clockTime(now),
    startedAt: now.getTime(),
    result: null,
    imageUrl: imageUrl || null,
    step: null,
  });
  renderJobs();
  resetWorkspace();
  leaveWorkspace();
  showToast(`${toolName} started. Check Jobs panel.`, "rocket-launch");
}

export function updateJob(taskId, newState, result) {
  const job = state.jobs.find((item) => item.id === taskId);
  if (!job) return;
  job.state = newState;
  if (result !== undefined) job.result = result;
  if (newState === "success" || newState === "failed") releaseWorker(job.tool, job.id);
  renderJobs();
  if (newState === "success") showToast(`${job.toolName} ${t("toast-completed")}`, "check-circle");
  else if (newState === "failed") showToast(`${job.toolName} ${t("toast-failed")}`, "warning-circle");
}

export function deleteJob(taskId) {
  state.jobs = state.jobs.filter((job) => job.id !== taskId);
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
    return el("span", { className: "job-state processing" }, [icon("spinner", { className: "spin" }), el("span", { text: "Processing" })]);
  if (job.state === "success") return el("span", { className: "job-state success", text: t("jobs-completed").toUpperCase() });
  return el("span", { className: "job-state failed", text: t("jobs-failed").toUpperCase() });
}

function jobCard(job) {
  const remove = el("button", {
    className: "icon-btn job-remove",
    attrs: { type: "button", title: "Remove Job", "aria-label": "Remove Job" },
    on: { click: () => deleteJob(job.id) },
  }, [icon("trash")]);
  const card = el("div", { className: `job-card ${job.state}`, attrs: { "data-job": job.id } }, [
    el("div", { className: "job-head" }, [
      el("div", { className: "job-tool" }, [icon("wrench"), el("span", { text: job.toolName })]),
      el("div", { className: "job-head-right" }, [stateBadge(job), remove]),
    ]),
    el("div", { className: "job-file" }, [icon("file"), el("span", { className: "job-file-name", text: job.inputName })]),
    el("div", { className: "job-time", text: job.time }),
  ]);
  if (job.state === "processing") {
    if (job.step) card.append(el("div", { className: "job-step", text: job.step }));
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
  return card;
}

export function renderJobs() {
  const list = $("jobs-list");
  list.replaceChildren();
  if (state.jobs.length === 0) list.append(el("p", { className: "jobs-empty", text: t("jobs-empty") }));
  for (const job of state.jobs) list.append(jobCard(job));
  updateBadge();
}

export function openJobsPanel() {
  renderJobs();
  $("jobs-panel").classList.add("open");
  $("jobs-panel").setAttribute("aria-hidden", "false");
  $("jobs-close").focus();
}

export function closeJobsPanel() {
  $("jobs-panel").classList.remove("open");
  $("jobs-panel").setAttribute("aria-hidden", "true");
}

export function openJobResult(taskId) {
  const job = state.jobs.find((item) => item.id === taskId);
  if (!job || job.state !== "success" || !job.result) return;
  closeJobsPanel();
  showWorkspace();
  state.currentTool = job.tool;
  resetWorkspace({ forTool: job.tool });
  $("workspace-title").textContent = `${job.toolName} (Result)`;
  state.uploadedImageUrl = job.imageUrl || null;
  showResult(job.result);
}

export function showToast(message, glyph = "info") {
  const toast = el("div", { className: "toast" }, [icon(glyph, { fill: true }), el("span", { text: message })]);
  $("toast-area").append(toast);
  setTimeout(() => {
    toast.classList.add("leaving");
    setTimeout(() => toast.remove(), 300);
  }, TOAST_MS);
}

async function pollJob(job) {
  if (Date.now() - job.startedAt > JOB_LIMIT_MS) {
    updateJob(job.id, "failed");
    return;
  }
  try {
    const response = await fetch(`${API_BASE}/tasks/${encodeURIComponent(job.id)}`, { cache: "no-store" });
    const record = await response.json();
    if (!state.jobs.includes(job) || job.state !== "processing") return;
    if (record.status === "SUCCESS") updateJob(job.id, "success", record.result);
    else if (record.status === "FAILURE") updateJob(job.id, "failed");
    else if (record.status === "PROGRESS" && record.result && record.result.step) {
      job.step = String(record.result.step);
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
  renderJobs();
}
