// Starting and stopping tool workers: the host's script bridge when the page
// runs in the desktop window, the worker control server otherwise.
import { state } from "./common.js";
import { workerOf } from "./tools.js";
import { askToStart } from "./worker_control.js";
import { t } from "./shell.js";
import { showError, showToast } from "./view.js";

const RELEASE_DELAY_MS = 5000;

// Told when a wake of `worker` has ended either way (the jobs panel redraws
// the cards that wait for it); one listener, set by the jobs panel.
let settled = () => {};
export function onWakeSettled(listener) {
  settled = listener;
}

// One pending release per worker: a later end of a sibling tool's job
// replaces the earlier timer.
export const workerReleaseTimers = {};

// A submission wakes its worker twice; one warning of the same failure is enough.
const WARNING_REPEAT_MS = 10000;
const lastWarnings = {};

function recentlyWarned(worker, reason) {
  const last = lastWarnings[worker];
  const now = Date.now();
  lastWarnings[worker] = { reason, at: now };
  return !!last && last.reason === reason && now - last.at < WARNING_REPEAT_MS;
}

// Resolves true once the worker runs. The orchestrator wakes the worker of
// every task it accepts as well, so a failure here is only a warning; with
// `showFailure` (a wait that gives up on failure) it is the error view.
export async function wakeWorker(tool = state.currentTool, { showFailure = false } = {}) {
  const worker = workerOf(tool);
  if (!worker) return true;
  const reason = await askToStart(worker);
  if (reason === null) {
    delete state.wakeFailures[worker];
    settled(worker);
    return true;
  }
  state.wakeFailures[worker] = reason;
  const message = t("err-wake-failed") + reason;
  if (showFailure) showError(message);
  else if (!recentlyWarned(worker, reason)) showToast(message, "warning-circle", { warning: true });
  settled(worker);
  return false;
}

export function releaseWorker(tool, finishedTaskId) {
  const worker = workerOf(tool);
  if (!worker || typeof window.HostStopTool !== "function") return;
  if (workerReleaseTimers[worker]) clearTimeout(workerReleaseTimers[worker]);
  workerReleaseTimers[worker] = setTimeout(async () => {
    delete workerReleaseTimers[worker];
    const siblingBusy = state.jobs.some(
      (job) => job.id !== finishedTaskId && job.state === "processing" && workerOf(job.tool) === worker,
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
