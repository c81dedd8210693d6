// What every part of the page shows the user while a task is handled: the
// processing line, the error and notice views, toasts, the claim of a
// submission on the view, and saving a result. A module below the tools,
// the jobs panel and the workspace, importing none of them: the jobs panel
// gives it what a toast opens (setToastActions).
import { $, el, icon, show, hide, errorText } from "./common.js";
import { modelLink, modelMentioned } from "./model_links.js";
import { t } from "./shell.js";

const TOAST_MS = 3000;

// What a toast's click and its "Open result" button do; the jobs panel sets them.
const toastActions = { openJobs: () => {}, openResult: () => {} };
export function setToastActions({ openJobs, openResult }) {
  toastActions.openJobs = openJobs;
  toastActions.openResult = openResult;
}

// Every change of what the workspace shows ends the claim of an earlier
// submission on it: its answer then arrives in the background.
let viewGeneration = 0;

// Called by whatever changes what the workspace shows.
export function endSubmissions() {
  viewGeneration++;
}

export function beginSubmission() {
  const at = ++viewGeneration;
  return { current: () => viewGeneration === at };
}

// A refused or failed submission: the error view while the user still looks
// at its form, a toast once they have moved on.
export function reportSubmissionFailure(submission, message) {
  if (!submission || submission.current()) showError(message);
  else showToast(message, "warning-circle", { warning: true });
}

export function showProcessing(statusText) {
  hide($("drop-zone"));
  hide($("result-zone"));
  $("status-text").textContent = statusText;
  show($("processing-zone"));
}

export function showError(message) {
  hide($("processing-zone"));
  show($("result-zone"));
  hide($("input-image-panel"));
  hide($("counter-panel"));
  hide($("picker-panel"));
  show($("result-content"));
  $("result-title").textContent = t("result-error");
  const resultIcon = $("result-icon");
  resultIcon.className = "ph-fill ph-warning-circle result-icon";
  resultIcon.style.color = "#ef4444";
  show(resultIcon);
  const content = $("result-content");
  content.replaceChildren(el("p", { className: "error-text", text: message }));
  const link = modelLink(modelMentioned(message));
  if (link) content.append(link);
}

// The result zone telling that a request would change nothing; nothing was sent.
export function showNotice(title, message) {
  hide($("processing-zone"));
  hide($("drop-zone"));
  show($("result-zone"));
  hide($("input-image-panel"));
  $("result-title").textContent = title;
  const resultIcon = $("result-icon");
  resultIcon.className = "ph-fill ph-info result-icon";
  resultIcon.style.color = "#f59e0b";
  show(resultIcon);
  $("result-content").replaceChildren(el("p", { className: "notice-text", text: message }));
}

// A toast; `opensJobs` makes it a way into the jobs panel (click or Enter).
// With `opens`, a finished job's id, it carries an "Open result" button.
export function showToast(message, glyph = "info", { opensJobs = false, warning = false, opens = null } = {}) {
  const toast = el("div", {
    className: `toast${warning ? " warning" : ""}${opensJobs ? " opens-jobs" : ""}`,
    attrs: { role: "status", tabindex: "-1" },
  }, [icon(glyph, { fill: true }), el("span", { text: message })]);
  if (opens) {
    const button = el("button", { className: "btn btn-small toast-open", attrs: { type: "button" }, text: t("toast-open-result") });
    button.addEventListener("click", (event) => {
      event.stopPropagation();
      toast.remove();
      toastActions.openResult(opens);
    });
    button.addEventListener("keydown", (event) => event.stopPropagation());
    toast.append(button);
  }
  if (opensJobs) {
    toast.addEventListener("click", () => toastActions.openJobs());
    toast.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        toastActions.openJobs();
      }
    });
  }
  $("toast-area").append(toast);
  setTimeout(() => {
    toast.classList.add("leaving");
    setTimeout(() => {
      // Focus that sat on the toast goes on to the jobs it announced.
      const focused = document.activeElement === toast;
      toast.remove();
      if (focused) $("nav-jobs").focus();
    }, 300);
  }, TOAST_MS);
  return toast;
}

function clickLink(href, name) {
  const link = el("a", { attrs: { href, download: name } });
  link.style.display = "none";
  document.body.append(link);
  link.click();
  return link;
}

export async function downloadWithSaveDialog(source, defaultName, fileTypes) {
  const isAddress = typeof source === "string";
  try {
    let data = source;
    let name = defaultName;
    if (isAddress) {
      const response = await fetch(source);
      if (!response.ok) throw new Error("Network response was not ok");
      data = await response.blob();
      const match = new URL(source, location.href).pathname.match(/(\.[A-Za-z0-9]+)$/);
      if (match && !name.toLowerCase().endsWith(match[1].toLowerCase())) name += match[1];
    }
    if (typeof window.showSaveFilePicker === "function") {
      const options = { suggestedName: name };
      if (fileTypes) options.types = [{ description: "Bexlo Output", accept: fileTypes }];
      const handle = await window.showSaveFilePicker(options);
      const writable = await handle.createWritable();
      await writable.write(data);
      await writable.close();
      return;
    }
    const objectUrl = URL.createObjectURL(data);
    const link = clickLink(objectUrl, name);
    setTimeout(() => {
      link.remove();
      URL.revokeObjectURL(objectUrl);
    }, 1000);
  } catch (error) {
    if (error && error.name === "AbortError") {
      console.info("save cancelled");
      return;
    }
    if (isAddress) {
      const link = clickLink(source, defaultName);
      setTimeout(() => link.remove(), 1000);
    } else {
      showError(t("err-download-failed") + errorText(error));
    }
  }
}
