// Asking whoever runs the services to start one worker: the host's script
// bridge in the desktop window, the worker control server otherwise. A leaf
// module, so that panels outside the tool workspace can use it too.
import { CONTROL_BASE, errorText } from "./common.js";

// The reason a wake failed, or null when the worker was started.
export async function askToStart(worker) {
  if (typeof window.HostStartTool === "function") {
    try {
      const result = await window.HostStartTool(worker);
      if (result === undefined || result === null || result === "" || result === "OK") return null;
      return String(result);
    } catch (error) {
      return errorText(error);
    }
  }
  try {
    const response = await fetch(`${CONTROL_BASE}/start-worker?name=${encodeURIComponent(worker)}`, { cache: "no-store" });
    if (response.ok) return null;
    let reason = "";
    try {
      reason = (await response.text()).trim();
    } catch {
      reason = "";
    }
    return reason ? `HTTP ${response.status}: ${reason}` : `HTTP ${response.status}`;
  } catch (error) {
    return errorText(error);
  }
}
