// Entry of the page script.
// Imported modules only define; the theme is applied before anything else runs.
import { initTheme, initShell, updateLanguageUI, setLanguage, toggleLanguage, t, getToolDisplayName, toggleTheme } from "./shell.js";
import { state } from "./common.js";
import { initWorkspace, openTool, leaveWorkspace, resetWorkspace, handleFiles, pollTaskStatus } from "./workspace.js";
import { showError, showToast, downloadWithSaveDialog } from "./view.js";
import { initJobs, startPolling, openJobsPanel, addJob, updateJob, renderJobs, deleteJob, openJobResult } from "./jobs.js";
import { initForms, vtDownload } from "./forms.js";
import { showResult, escapeHtml, safeExternalUrl, translateInlineTranscript } from "./results.js";
import { wakeWorker, releaseWorker, workerReleaseTimers } from "./bridge.js";
import { initLogoEditor } from "./editor_logo.js";
import { initEraser } from "./editor_eraser.js";
import { initCrop, applyTemplate } from "./editor_crop.js";
import { initClientTools } from "./client_tools.js";
import { initLivePanel } from "./live_panel.js";
import { initModels, openModels } from "./models.js";

initTheme();
initShell({ openTool, openJobs: openJobsPanel, leaveWorkspace });
initWorkspace();
initForms();
initLogoEditor();
initEraser();
initCrop();
initClientTools();
initLivePanel();
initJobs();
initModels();
startPolling();

// The page's operations, reachable by name as in a classic page script.
Object.assign(window, {
  bexloState: state,
  setLanguage, toggleLanguage, t, updateLanguageUI, getToolDisplayName, toggleTheme, initTheme,
  openTool, resetWorkspace, handleFiles, showError, pollTaskStatus,
  addJob, updateJob, renderJobs, deleteJob, openJobResult, showToast,
  showResult, downloadWithSaveDialog, escapeHtml, safeExternalUrl, translateInlineTranscript, vtDownload,
  wakeWorker, releaseWorker, workerReleaseTimers, applyTemplate, openModels,
});

if (document.readyState === "complete") updateLanguageUI();
else window.addEventListener("load", updateLanguageUI);
