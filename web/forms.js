// Tools with forms of their own: merge list, split, page removal, speech,
// video outro and video translation.
import { $, el, icon, show, hide, state, postForm, errorText, outputUrl } from "./common.js";
import { t } from "./shell.js";
import { wakeWorker } from "./bridge.js";
import { addJob } from "./jobs.js";
import { showError, showProcessing } from "./workspace.js";
import { downloadWithSaveDialog } from "./results.js";

const MERGE_LIMIT = 10;
const forms = {
  merge: [],
  splitFile: null,
  deleteFile: null,
  ttsFile: null,
  outroMain: null,
  outroEnd: null,
  videoUrls: null,
};

const isPdf = (file) => file.type === "application/pdf" || /\.pdf$/i.test(file.name);

// Merge list.
function renderMergeList() {
  const list = $("merge-list");
  list.replaceChildren();
  forms.merge.forEach((file, index) => {
    const remove = el("button", {
      className: "icon-btn merge-remove",
      attrs: { type: "button", "aria-label": "Remove", title: "Remove" },
      on: {
        click: () => {
          forms.merge.splice(index, 1);
          renderMergeList();
        },
      },
    }, [icon("trash", { color: "#ff5252" })]);
    list.append(el("li", { className: "merge-item" }, [
      el("span", { className: "merge-pos", text: String(index + 1) }),
      icon("file-pdf", { color: "#AD1457" }),
      el("span", { className: "merge-name", text: file.name }),
      remove,
    ]));
  });
  $("merge-add-label").textContent = `${t("btn-add-pdf2")} (${forms.merge.length}/${MERGE_LIMIT})`;
  $("merge-add-btn").classList.toggle("hidden", forms.merge.length >= MERGE_LIMIT);
}

function addMergeFiles(files) {
  if (forms.merge.length + files.length > MERGE_LIMIT) {
    alert("You can only merge up to 10 PDFs at a time.");
    return;
  }
  for (const file of files) if (isPdf(file)) forms.merge.push(file);
  renderMergeList();
}

function pasteMergeFiles(files) {
  const pdfs = files.filter((file) => file.type === "application/pdf");
  if (forms.merge.length + pdfs.length > MERGE_LIMIT) {
    alert("En fazla 10 PDF birleştirebilirsiniz.");
    return;
  }
  forms.merge.push(...pdfs);
  renderMergeList();
}

async function submitMerge() {
  if (forms.merge.length < 2) {
    alert("Please add at least 2 PDF files to merge.");
    return;
  }
  const files = [...forms.merge];
  wakeWorker("merge_pdf");
  showProcessing(t("status-merge"));
  const form = new FormData();
  for (const file of files) form.append("files", file);
  try {
    const answer = await postForm("/tasks/merge-pdf", form);
    if (!answer.ok || !answer.body || !answer.body.task_id) showError("Upload failed");
    else addJob(answer.body.task_id, "merge_pdf", `${files.length} PDFs`);
  } catch (error) {
    showError(errorText(error));
  }
}

// Split and page removal share one flow.
async function submitPageForm({ tool, file, field, value, noFile, noValue, status, route, fallback }) {
  if (!file) {
    alert(noFile);
    return;
  }
  if (!value.trim()) {
    alert(noValue);
    return;
  }
  wakeWorker(tool);
  showProcessing(status);
  const form = new FormData();
  form.append("file", file);
  form.append(field, value);
  try {
    const answer = await postForm(route, form);
    if (answer.ok && answer.body && answer.body.task_id) addJob(answer.body.task_id, tool, file.name);
    else showError((answer.body && answer.body.detail && String(answer.body.detail)) || fallback);
  } catch {
    showError(t("err-server"));
  }
}

function setPickName(id, file) {
  const name = $(id);
  name.textContent = file ? file.name : "Click to browse";
  name.classList.toggle("chosen", !!file);
}

// Speech.
async function submitTts() {
  const text = $("tts-text").value.trim();
  const file = forms.ttsFile;
  if (!file && !text) {
    alert(t("err-paste-text"));
    return;
  }
  wakeWorker("tts");
  showProcessing(t("status-tts"));
  const form = new FormData();
  if (file) form.append("file", file);
  if (text) form.append("text", text);
  form.append("voice_name", $("tts-voice").value);
  try {
    const answer = await postForm("/tasks/tts", form);
    if (answer.ok && answer.body && answer.body.task_id) addJob(answer.body.task_id, "tts", file ? file.name : "Text Input");
    else showError((answer.body && answer.body.detail && String(answer.body.detail)) || "Error starting TTS task.");
  } catch {
    showError(t("err-server"));
  }
}

// Outro.
function setOutro(which, file) {
  if (!file) return;
  if (which === "main") forms.outroMain = file;
  else forms.outroEnd = file;
  $(which === "main" ? "outro-main-name" : "outro-end-name").textContent = file.name;
}

async function submitOutro() {
  if (!forms.outroMain || !forms.outroEnd) {
    showError("Please select both a Main Video and an Outro Video.");
    return;
  }
  wakeWorker("video_concat");
  hide($("zone-outro"));
  showProcessing("Processing: Merging Videos...");
  const form = new FormData();
  form.append("file_main", forms.outroMain);
  form.append("file_outro", forms.outroEnd);
  try {
    const answer = await postForm("/tasks/video-concat", form);
    if (answer.body && answer.body.task_id) addJob(answer.body.task_id, "video_concat", `${forms.outroMain.name} + Outro`);
    else showError("Error starting video concat task");
  } catch {
    showError("Error connecting to server.");
  }
}

// Video translation.
export async function startVideoTranslate(file) {
  const targetLang = $("vt-target").value;
  const outputType = $("vt-type").value;
  hide($("upload-area"));
  $("status-text").textContent = "Uploading video...";
  show($("processing-zone"));
  await wakeWorker("video_translate");
  $("status-text").textContent = "Processing: Transcribing with Whisper (this may take several minutes)...";
  const form = new FormData();
  form.append("file", file);
  form.append("target_lang", targetLang);
  form.append("output_type", outputType);
  let failure = null;
  try {
    const answer = await postForm("/tasks/video-translate", form);
    if (answer.ok && answer.body && answer.body.task_id) {
      addJob(answer.body.task_id, "video_translate", file.name);
      return;
    }
    failure = (answer.body && answer.body.detail && String(answer.body.detail)) || "Upload failed";
  } catch (error) {
    failure = errorText(error);
  }
  hide($("processing-zone"));
  show($("upload-area"));
  showError("Video translate error: " + failure);
}

async function fillPreview(area, url) {
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    area.value = await response.text();
  } catch {
    area.value = "(Preview unavailable)";
  }
}

export function vtDownload(kind) {
  const url = forms.videoUrls && forms.videoUrls[kind];
  if (!url) return;
  const name = decodeURIComponent(new URL(url).pathname.split("/").pop());
  downloadWithSaveDialog(url, name);
}

export function showVideoTranslateResult(record) {
  const result = record || {};
  const url = (name) => (name ? outputUrl(name) : null);
  forms.videoUrls = {
    video: url(result.output_video),
    srt: url(result.output_srt),
    vtt: url(result.output_vtt),
    orig_txt: url(result.output_original_txt),
    trans_txt: url(result.output_translated_txt),
    zip: url(result.output_zip),
  };
  const panel = $("zone-vt-result");
  panel.replaceChildren();
  const button = (label, kind, glyph = "download-simple") =>
    el("button", { className: "btn btn-primary", attrs: { type: "button" }, on: { click: () => vtDownload(kind) } }, [
      icon(glyph), el("span", { text: label }),
    ]);
  if (result.detected_lang_display) {
    panel.append(el("div", { className: "lang-pill" }, [
      el("span", { text: "🌐 Detected Source Language: " }), el("strong", { text: result.detected_lang_display }),
    ]));
  }
  const video = el("video", { className: "vt-video", attrs: { controls: "", crossorigin: "anonymous", preload: "metadata" } });
  if (forms.videoUrls.video) video.src = forms.videoUrls.video;
  if (forms.videoUrls.vtt) {
    video.append(el("track", { attrs: { kind: "subtitles", label: "Translated", srclang: "en", src: forms.videoUrls.vtt, default: "" } }));
  }
  panel.append(el("section", { className: "vt-block" }, [
    el("h3", { text: "Translated Video (.mp4)" }), video, button(t("btn-download-video"), "video"),
  ]));
  const previews = [
    ["Translated Subtitles (.srt)", 12, "srt", t("btn-download-srt")],
    ["Original Transcript (.txt)", 15, "orig_txt", `${t("btn-download-orig")} TXT`],
    ["Translated Transcript (.txt)", 15, "trans_txt", `${t("btn-download-trans")} TXT`],
  ];
  for (const [heading, rows, kind, label] of previews) {
    const area = el("textarea", { className: "text-area", attrs: { readonly: "", rows: String(rows) } });
    if (forms.videoUrls[kind]) fillPreview(area, forms.videoUrls[kind]);
    else area.value = "(Preview unavailable)";
    panel.append(el("section", { className: "vt-block" }, [el("h3", { text: heading }), area, button(label, kind)]));
  }
  panel.append(button(t("btn-download-zip"), "zip", "file-zip"));
  // The tool keeps waiting for a further video beside the result.
  show($("drop-zone"));
  show($("upload-area"));
  show($("zone-vt-options"));
  show(panel);
}

// Files routed here by the workspace; true when the form took the file.
export function formIntake(tool, file) {
  if (tool === "merge_pdf_paste") {
    pasteMergeFiles(file);
    return true;
  }
  if (tool === "tts") {
    forms.ttsFile = file;
    $("file-hint").textContent = file.name;
    return true;
  }
  return false;
}

export function resetForms() {
  forms.merge = [];
  renderMergeList();
  forms.splitFile = null;
  $("split-input").value = "";
  $("split-pages").value = "";
  setPickName("split-file-name", null);
  hide($("zone-vt-result"));
  forms.ttsFile = null;
  $("tts-text").value = "";
}

export function initForms() {
  $("merge-add-btn").addEventListener("click", () => $("merge-input").click());
  $("merge-input").addEventListener("change", (event) => {
    addMergeFiles([...event.target.files]);
    event.target.value = "";
  });
  $("merge-submit").addEventListener("click", submitMerge);

  $("split-pick").addEventListener("click", () => $("split-input").click());
  $("split-input").addEventListener("change", (event) => {
    forms.splitFile = event.target.files[0] || null;
    setPickName("split-file-name", forms.splitFile);
  });
  $("split-submit").addEventListener("click", () =>
    submitPageForm({
      tool: "split_pdf", file: forms.splitFile, field: "split_pages", value: $("split-pages").value,
      noFile: "Please select a PDF file to split.", noValue: "Please specify the split points (e.g. 5, 10).",
      status: t("status-split"), route: "/tasks/split-pdf", fallback: "Error starting split task.",
    }));

  $("delete-pick").addEventListener("click", () => $("delete-input").click());
  $("delete-input").addEventListener("change", (event) => {
    forms.deleteFile = event.target.files[0] || null;
    setPickName("delete-file-name", forms.deleteFile);
  });
  $("delete-submit").addEventListener("click", () =>
    submitPageForm({
      tool: "delete_pdf", file: forms.deleteFile, field: "pages_to_delete", value: $("delete-pages").value,
      noFile: t("err-select-pdf"), noValue: t("err-del-pages"),
      status: t("status-delete"), route: "/tasks/delete-pdf-pages", fallback: "Error starting delete task.",
    }));

  $("tts-submit").addEventListener("click", submitTts);

  for (const [which, pick, input] of [["main", "outro-main-pick", "outro-main-input"], ["end", "outro-end-pick", "outro-end-input"]]) {
    $(pick).addEventListener("click", () => $(input).click());
    $(input).addEventListener("change", (event) => setOutro(which, event.target.files[0]));
    $(pick).addEventListener("dragover", (event) => event.preventDefault());
    $(pick).addEventListener("drop", (event) => {
      event.preventDefault();
      setOutro(which, event.dataTransfer && event.dataTransfer.files[0]);
    });
  }
  $("outro-submit").addEventListener("click", submitOutro);
  renderMergeList();
}
