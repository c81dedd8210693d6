// Live Transcription: asks the host to start the live service, waits until
// it is ready, starts a broadcast there and shows the service's own live
// page for it in a frame. Stopping ends the broadcast only; the service and
// its models stay loaded so that the next start is quick.
import { askToStart } from "./worker_control.js";
import { t } from "./shell.js";
import { workerOf } from "./tools.js";

const $ = (id) => document.getElementById(id);
const LIVE_WORKER = workerOf("live_transcribe");

export const LIVE_BASE = "http://127.0.0.1:8189";
export const LIVE = {
  base: LIVE_BASE,
  attempts: 90,
  attemptLimitMs: 2000,
  pauseMs: 2000,
};

const STATES = {
  initial: { icon: "ph ph-circle-notch live-spin", text: "live-connecting", color: "#F59E0B" },
  starting: { icon: "ph ph-circle-notch live-spin", text: "live-starting", color: "#F59E0B" },
  running: { icon: "ph-fill ph-check-circle", text: "live-running", color: "#10B981" },
  stopped: { icon: "ph ph-power", text: "live-stopped", color: "#EF4444" },
};

// Raised by every Start and Stop: a start that sees it change gives up.
let generation = 0;
let broadcastId = null;

// Thrown when a newer Start or a Stop took over: ends a start silently.
class Superseded extends Error {}

function setState(name) {
  const s = STATES[name];
  $("live-status-icon").className = s.icon;
  const text = $("live-status-text");
  // The catalogue key stays on the line, so a language switch retells it.
  text.dataset.i18n = s.text;
  text.textContent = t(s.text);
  $("live-status").style.color = s.color;
  $("live-status").dataset.state = name;
}

function showStart(startShown) {
  $("live-start").classList.toggle("hidden", !startShown);
  $("live-stop").classList.toggle("hidden", startShown);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function serviceReady() {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), LIVE.attemptLimitMs);
  try {
    const response = await fetch(`${LIVE.base}/health`, { signal: controller.signal, cache: "no-store" });
    if (!response.ok) return false;
    const body = await response.json();
    return body.service === "bexlo-live-transcription" && body.status === "ready";
  } catch (error) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function deleteBroadcast(id) {
  return fetch(`${LIVE.base}/api/broadcasts/${encodeURIComponent(id)}`, { method: "DELETE" }).catch(() => {});
}

async function start() {
  const mine = ++generation;
  const current = () => {
    if (generation !== mine) throw new Superseded();
  };
  const address = $("live-url").value.trim();
  if (!address) {
    alert(t("live-need-url"));
    return;
  }
  showStart(false);
  setState("starting");
  try {
    if (typeof window.HostStartLiveTranscribe === "function") {
      const result = await window.HostStartLiveTranscribe(address);
      current();
      if (result !== undefined && result !== null && result !== "" && result !== "OK") throw new Error(String(result));
    } else {
      // No desktop window: the worker control server starts the service
      // (unless it runs already), as it wakes every tool's worker, and says
      // at once why it could not.
      const running = await serviceReady();
      current();
      const reason = running ? null : await askToStart(LIVE_WORKER);
      current();
      if (reason !== null) throw new Error(reason);
    }
    let ready = false;
    for (let attempt = 0; attempt < LIVE.attempts && !ready; attempt++) {
      current();
      ready = await serviceReady();
      if (!ready) await sleep(LIVE.pauseMs);
    }
    current();
    if (!ready) throw new Error(t("live-not-ready"));
    const response = await fetch(`${LIVE.base}/api/broadcasts`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url: address }),
    });
    let body = {};
    try {
      body = (await response.json()) || {};
    } catch (error) {
      body = {};
    }
    if (!response.ok) throw new Error(body.detail || t("live-broadcast-failed"));
    broadcastId = body.id;
    if (generation !== mine) {
      // Stopped while the request was on its way: nothing may run unseen.
      const id = broadcastId;
      broadcastId = null;
      await deleteBroadcast(id);
      return;
    }
    const frame = $("live-frame");
    frame.src = `${LIVE.base}/canli/${encodeURIComponent(broadcastId)}`;
    frame.classList.remove("hidden");
    setState("running");
  } catch (error) {
    if (error instanceof Superseded || generation !== mine) return;
    console.error(error);
    alert(t("live-start-error") + (error && error.message ? error.message : String(error)));
    stop();
  }
}

function stop() {
  generation++;
  showStart(true);
  const frame = $("live-frame");
  frame.classList.add("hidden");
  frame.removeAttribute("src");
  setState("stopped");
  if (broadcastId) {
    const id = broadcastId;
    broadcastId = null;
    deleteBroadcast(id);
  }
}

export function initLivePanel() {
  setState("initial");
  $("live-start").addEventListener("click", start);
  $("live-stop").addEventListener("click", stop);
  // Tests shorten the waits and point the panel at their own service.
  window.__bexloLive = LIVE;
}
