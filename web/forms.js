// Tools with forms of their own: merge list, split, page removal, speech,
// video outro and video translation.
import { $, el, icon, show, hide, outputUrl } from "./common.js";
import { t, onLanguageChange } from "./shell.js";
import { wakeWorker } from "./bridge.js";
import { submitTask } from "./submit.js";
import { showError, showNotice, showProcessing, beginSubmission, downloadWithSaveDialog } from "./view.js";
import { registerResultView } from "./results.js";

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

// Page count and a first-page thumbnail of a chosen PDF, read in the page
// with PDF.js; null when it cannot read the file. Read once per file.
const pdfFacts = new WeakMap();
const settledFacts = new WeakMap();
const THUMB_WIDTH = 56;

export function readPdfFacts(file) {
  if (!pdfFacts.has(file)) {
    pdfFacts.set(file, loadPdfFacts(file).then((facts) => {
      settledFacts.set(file, facts);
      return facts;
    }));
  }
  return pdfFacts.get(file);
}

// Files are read whole into memory for this; larger ones and files that are
// no PDF by name or type go without page count and thumbnail.
const FACTS_LIMIT_BYTES = 100 * 1024 * 1024;

async function loadPdfFacts(file) {
  const library = window.pdfjsLib;
  if (!library || !isPdf(file) || file.size > FACTS_LIMIT_BYTES) return { pages: null, thumbnail: null };
  let doc = null;
  try {
    doc = await library.getDocument({ data: new Uint8Array(await file.arrayBuffer()) }).promise;
    const facts = { pages: doc.numPages, thumbnail: null };
    try {
      const page = await doc.getPage(1);
      const base = page.getViewport({ scale: 1 });
      const viewport = page.getViewport({ scale: THUMB_WIDTH / base.width });
      const canvas = document.createElement("canvas");
      canvas.width = Math.ceil(viewport.width);
      canvas.height = Math.ceil(viewport.height);
      await page.render({ canvasContext: canvas.getContext("2d"), viewport }).promise;
      facts.thumbnail = canvas.toDataURL("image/png");
    } catch (error) {
      console.warn(`thumbnail of ${file.name}:`, error);
    }
    return facts;
  } catch (error) {
    console.warn(`reading ${file.name}:`, error);
    return null;
  } finally {
    if (doc) doc.destroy();
  }
}

function pagesText(count) {
  return count === 1 ? t("merge-one-page") : t("merge-pages").replace("{n}", String(count));
}

// Merge list.
function moveMergeFile(from, to) {
  if (from === to || from < 0 || to < 0 || from >= forms.merge.length || to >= forms.merge.length) return;
  const [file] = forms.merge.splice(from, 1);
  forms.merge.splice(to, 0, file);
  renderMergeList();
}

const MERGE_ROW_TYPE = "application/x-bexlo-merge-row";

// A drag of one of the list's own rows is handled here, not by the drop zone
// around the list; other drags (files from the desktop) pass on.
function takeRowDrag(event) {
  if (!event.dataTransfer.types.includes(MERGE_ROW_TYPE)) return false;
  event.preventDefault();
  event.stopPropagation();
  return true;
}

function mergeRow(file, index) {
  const remove = el("button", {
    className: "icon-btn merge-remove",
    attrs: { type: "button", "aria-label": t("btn-remove"), title: t("btn-remove") },
    on: {
      click: () => {
        forms.merge.splice(index, 1);
        renderMergeList();
      },
    },
  }, [icon("trash", { color: "#ff5252" })]);
  const thumb = el("span", { className: "merge-thumb" }, [icon("file-pdf", { color: "#AD1457" })]);
  const pages = el("span", { className: "merge-pages muted" });
  const row = el("div", { className: "merge-row", attrs: { title: t("merge-drag-hint") } }, [
    el("span", { className: "merge-pos", text: String(index + 1) }),
    thumb,
    el("span", { className: "merge-text" }, [el("span", { className: "merge-name", text: file.name }), pages]),
    icon("dots-six-vertical", { className: "merge-grip" }),
  ]);
  const item = el("li", { className: "merge-item", attrs: { draggable: "true", tabindex: "0", "data-index": String(index) } }, [row, remove]);
  readPdfFacts(file).then((facts) => {
    if (!facts || facts.pages === null) return;
    pages.textContent = pagesText(facts.pages);
    if (facts.thumbnail) thumb.replaceChildren(el("img", { className: "merge-thumb-img", attrs: { src: facts.thumbnail, alt: "" } }));
  });
  // Reordering: drag a row onto another, or Alt+Arrow keys on a focused row.
  item.addEventListener("dragstart", (event) => {
    event.dataTransfer.setData(MERGE_ROW_TYPE, String(index));
    event.dataTransfer.effectAllowed = "move";
    item.classList.add("dragging");
  });
  item.addEventListener("dragend", () => item.classList.remove("dragging"));
  item.addEventListener("dragover", (event) => {
    if (takeRowDrag(event)) item.classList.add("drop-target");
  });
  item.addEventListener("dragleave", () => item.classList.remove("drop-target"));
  item.addEventListener("drop", (event) => {
    if (takeRowDrag(event)) moveMergeFile(Number(event.dataTransfer.getData(MERGE_ROW_TYPE)), index);
  });
  item.addEventListener("keydown", (event) => {
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    event.preventDefault();
    const to = index + (event.key === "ArrowUp" ? -1 : 1);
    moveMergeFile(index, to);
    const moved = $("merge-list").children[to];
    if (moved) moved.focus();
  });
  return item;
}

function renderMergeList() {
  const list = $("merge-list");
  list.replaceChildren(...forms.merge.map(mergeRow));
  $("merge-add-label").textContent = `${t("btn-add-pdf2")} (${forms.merge.length}/${MERGE_LIMIT})`;
  $("merge-add-btn").classList.toggle("hidden", forms.merge.length >= MERGE_LIMIT);
}

function addMergeFiles(files) {
  if (forms.merge.length + files.length > MERGE_LIMIT) {
    alert(t("err-merge-limit"));
    return;
  }
  for (const file of files) if (isPdf(file)) forms.merge.push(file);
  renderMergeList();
}

function pasteMergeFiles(files) {
  const pdfs = files.filter((file) => file.type === "application/pdf");
  if (forms.merge.length + pdfs.length > MERGE_LIMIT) {
    alert(t("err-merge-limit-paste"));
    return;
  }
  forms.merge.push(...pdfs);
  renderMergeList();
}

async function submitMerge() {
  if (forms.merge.length < 2) {
    alert(t("err-merge-two"));
    return;
  }
  const files = [...forms.merge];
  const submission = beginSubmission();
  showProcessing(t("status-merge"));
  const form = new FormData();
  for (const file of files) form.append("files", file);
  await submitTask({
    tool: "merge_pdf", form, inputName: `${files.length}${t("merge-job-suffix")}`, submission, fallback: t("err-upload-failed"),
  });
}

// The comma-separated items of a page list, empty ones left out.
const listItems = (value) => value.split(",").map((item) => item.trim()).filter(Boolean);

// Page lists that would change nothing are said so before anything is sent;
// items that do not read as pages are named instead of being dropped.
function splitPointsCheck(value, pages) {
  const items = listItems(value);
  // Not numbers: the orchestrator refuses them with its own message.
  if (items.some((item) => !/^[+-]?\d+$/.test(item))) return null;
  const limit = pages ?? Infinity;
  if (items.some((item) => Number(item) > 0 && Number(item) < limit)) return null;
  if (pages === 1) return { notice: t("notice-split-nothing-one") };
  return { notice: pages ? t("notice-split-nothing").replace("{n}", String(pages)) : t("notice-split-nothing-any") };
}

function deletePagesCheck(value, pages) {
  const items = listItems(value);
  const wrong = items.filter((item) => !/^\d+$/.test(item) && !/^\d+\s*-\s*\d+$/.test(item));
  if (wrong.length) return { error: t("err-delete-items") + wrong.join(", ") };
  const limit = pages ?? Infinity;
  const names = (item) => {
    const [first, last = first] = item.split("-").map((part) => Number(part.trim()));
    return first <= last && last >= 1 && first <= limit;
  };
  if (items.some(names)) return null;
  if (pages === 1) return { notice: t("notice-delete-nothing-one") };
  return { notice: pages ? t("notice-delete-nothing").replace("{n}", String(pages)) : t("notice-delete-nothing-any") };
}

// Split and page removal share one flow.
async function submitPageForm({ tool, file, field, value, noFile, noValue, status, fallback, check }) {
  if (!file) {
    alert(noFile);
    return;
  }
  if (!value.trim()) {
    alert(noValue);
    return;
  }
  // The page count read when the file was chosen; a submission does not wait for it.
  const facts = settledFacts.get(file);
  const verdict = check(value, facts ? facts.pages : null);
  if (verdict && verdict.error) {
    showError(verdict.error);
    return;
  }
  if (verdict && verdict.notice) {
    showNotice(t("notice-nothing-title"), verdict.notice);
    return;
  }
  const submission = beginSubmission();
  showProcessing(status);
  const form = new FormData();
  form.append("file", file);
  form.append(field, value);
  await submitTask({ tool, form, inputName: file.name, submission, fallback, unreachable: t("err-server") });
}

function setPickName(id, file) {
  const name = $(id);
  if (file) {
    delete name.dataset.i18n;
    name.textContent = file.name;
  } else {
    name.dataset.i18n = "pick-click-browse";
    name.textContent = t("pick-click-browse");
  }
  name.classList.toggle("chosen", !!file);
}

// The pick area names the chosen file and, once read, its page count.
function showPickPages(id, file) {
  const pages = $(id);
  pages.textContent = "";
  if (!file) return;
  readPdfFacts(file).then((facts) => {
    if (forms.splitFile !== file && forms.deleteFile !== file) return;
    if (facts && facts.pages === null) return;
    pages.textContent = facts ? pagesText(facts.pages) : t("pick-unreadable");
  });
}

function setSplitFile(file) {
  forms.splitFile = file || null;
  setPickName("split-file-name", forms.splitFile);
  showPickPages("split-file-pages", forms.splitFile);
}

function setDeleteFile(file) {
  forms.deleteFile = file || null;
  setPickName("delete-file-name", forms.deleteFile);
  showPickPages("delete-file-pages", forms.deleteFile);
}

// Speech.
async function submitTts() {
  const text = $("tts-text").value.trim();
  const file = forms.ttsFile;
  if (!file && !text) {
    alert(t("err-paste-text"));
    return;
  }
  const submission = beginSubmission();
  showProcessing(t("status-tts"));
  const form = new FormData();
  if (file) form.append("file", file);
  if (text) form.append("text", text);
  form.append("voice_name", $("tts-voice").value);
  await submitTask({
    tool: "tts", form, inputName: file ? file.name : t("input-text"), submission,
    fallback: t("err-tts-start"), unreachable: t("err-server"),
  });
}

// Outro.
function setOutro(which, file) {
  if (!file) return;
  if (which === "main") forms.outroMain = file;
  else forms.outroEnd = file;
  const name = $(which === "main" ? "outro-main-name" : "outro-end-name");
  // The chosen name is no catalogue text: a language switch leaves it.
  delete name.dataset.i18n;
  name.textContent = file.name;
}

async function submitOutro() {
  if (!forms.outroMain || !forms.outroEnd) {
    showError(t("err-outro-both"));
    return;
  }
  hide($("zone-outro"));
  const submission = beginSubmission();
  showProcessing(t("status-outro"));
  const form = new FormData();
  form.append("file_main", forms.outroMain);
  form.append("file_outro", forms.outroEnd);
  await submitTask({
    tool: "video_concat", form, inputName: `${forms.outroMain.name} + Outro`, submission,
    fallback: t("err-outro-start"), unreachable: t("err-connect"),
  });
}

// Video translation.
export async function startVideoTranslate(file) {
  const targetLang = $("vt-target").value;
  const outputType = $("vt-type").value;
  hide($("upload-area"));
  const submission = beginSubmission();
  $("status-text").textContent = t("status-vt-upload");
  show($("processing-zone"));
  await wakeWorker("video_translate");
  if (submission.current()) $("status-text").textContent = t("status-vt-transcribe");
  const form = new FormData();
  form.append("file", file);
  form.append("target_lang", targetLang);
  form.append("output_type", outputType);
  await submitTask({
    tool: "video_translate", form, inputName: file.name, submission, wake: false,
    fallback: t("err-upload-failed"), prefix: t("err-vt-prefix"),
    restore: () => {
      hide($("processing-zone"));
      show($("upload-area"));
    },
  });
}

async function fillPreview(area, url) {
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    area.value = await response.text();
  } catch {
    area.value = t("preview-unavailable");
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
      el("span", { text: t("vt-detected") }), el("strong", { text: result.detected_lang_display }),
    ]));
  }
  const video = el("video", { className: "vt-video", attrs: { controls: "", crossorigin: "anonymous", preload: "metadata" } });
  if (forms.videoUrls.video) video.src = forms.videoUrls.video;
  if (forms.videoUrls.vtt) {
    video.append(el("track", { attrs: { kind: "subtitles", label: t("vt-track"), srclang: "en", src: forms.videoUrls.vtt, default: "" } }));
  }
  panel.append(el("section", { className: "vt-block" }, [
    el("h3", { text: t("vt-video") }), video, button(t("btn-download-video"), "video"),
  ]));
  const previews = [
    [t("vt-srt"), 12, "srt", t("btn-download-srt")],
    [t("vt-orig"), 15, "orig_txt", `${t("btn-download-orig")} TXT`],
    [t("vt-trans"), 15, "trans_txt", `${t("btn-download-trans")} TXT`],
  ];
  for (const [heading, rows, kind, label] of previews) {
    const area = el("textarea", { className: "text-area", attrs: { readonly: "", rows: String(rows) } });
    if (forms.videoUrls[kind]) fillPreview(area, forms.videoUrls[kind]);
    else area.value = t("preview-unavailable");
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
  // A file dropped or pasted on these tools is taken as if chosen in their form.
  if (tool === "split_pdf") {
    setSplitFile(file);
    return true;
  }
  if (tool === "delete_pdf") {
    setDeleteFile(file);
    return true;
  }
  return false;
}

export function resetForms() {
  forms.merge = [];
  renderMergeList();
  $("split-input").value = "";
  $("split-pages").value = "";
  setSplitFile(null);
  hide($("zone-vt-result"));
  forms.ttsFile = null;
  $("tts-text").value = "";
}

function submitOnEnter(id, submit) {
  $(id).addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    submit();
  });
}

export function initForms() {
  registerResultView("video-translate", showVideoTranslateResult);
  $("merge-add-btn").addEventListener("click", () => $("merge-input").click());
  $("merge-input").addEventListener("change", (event) => {
    addMergeFiles([...event.target.files]);
    event.target.value = "";
  });
  $("merge-submit").addEventListener("click", submitMerge);

  $("split-pick").addEventListener("click", () => $("split-input").click());
  $("split-input").addEventListener("change", (event) => setSplitFile(event.target.files[0]));
  const submitSplit = () =>
    submitPageForm({
      tool: "split_pdf", file: forms.splitFile, field: "split_pages", value: $("split-pages").value,
      noFile: t("err-split-no-file"), noValue: t("err-split-no-points"),
      status: t("status-split"), fallback: t("err-split-start"), check: splitPointsCheck,
    });
  $("split-submit").addEventListener("click", submitSplit);
  submitOnEnter("split-pages", submitSplit);

  $("delete-pick").addEventListener("click", () => $("delete-input").click());
  $("delete-input").addEventListener("change", (event) => setDeleteFile(event.target.files[0]));
  const submitDelete = () =>
    submitPageForm({
      tool: "delete_pdf", file: forms.deleteFile, field: "pages_to_delete", value: $("delete-pages").value,
      noFile: t("err-select-pdf"), noValue: t("err-del-pages"),
      status: t("status-delete"), fallback: t("err-delete-start"), check: deletePagesCheck,
    });
  $("delete-submit").addEventListener("click", submitDelete);
  submitOnEnter("delete-pages", submitDelete);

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
  onLanguageChange(renderMergeList);
}
