// Starting and stopping tool workers: the host's script bridge when the page
// runs in the desktop window, the worker control server otherwise.
import { WORKER_MAP, CONTROL_BASE, state, errorText } from "./common.js";
import { showError } from "./workspace.js";

const WAKE_FAILED = "Worker başlatılamadı: ";
const RELEASE_DELAY_MS = 5000;

// One pending release per worker: a later end of a sibling tool's job
// replaces the earlier timer.
export const workerReleaseTimers = {};

export async function wakeWorker(tool = state.currentTool) {
  const worker = WORKER_MAP[tool];
  if (!worker) return true;
  if (typeof window.HostStartTool === "function") {
    try {
      const result = await window.HostStartTool(worker);
      if (result === undefined || result === null || result === "" || result === "OK") return true;
      showError(WAKE_FAILED + result);
    } catch (error) {
      showError(WAKE_FAILED + errorText(error));
    }
    return false;
  }
  try {
    const response = await fetch(`${CONTROL_BASE}/start-worker?name=${encodeURIComponent(worker)}`);
    if (response.ok) return true;
    showError(`${WAKE_FAILED}HTTP ${response.status}`);
  } catch (error) {
    showError(WAKE_FAILED + errorText(error));
  }
  return false;
}

export function releaseWorker(tool, finishedTaskId) {
  const worker = WORKER_MAP[tool];
  if (!worker || typeof window.HostStopTool !== "function") return;
  if (workerReleaseTimers[worker]) clearTimeout(workerReleaseTimers[worker]);
  workerReleaseTimers[worker] = setTimeout(async () => {
    delete workerReleaseTimers[worker];
    const siblingBusy = state.jobs.some(
      (job) => job.id !== finishedTaskId && job.state === "processing" && WORKER_MAP[job.tool] === worker,
    );
    if (siblingBusy) return;
    try {
      const result = await window.HostStopTool(worker);
      if (result !== "OK") console.warn(`stopping ${worker}:`, result);
    } catch (error) {
      console.warn(`stopping ${worker}:`, error);
    }
  }, RELEASE_DELAY_MS);
}
