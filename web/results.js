// Result views, the save routine and the follow-up transcript translation.
import { $, el, icon, show, hide, state, API_BASE, outputUrl, errorText, escapeHtml, safeExternalUrl, recordFailure, serverText } from "./common.js";
import { toolOf } from "./tools.js";
import { recordNotes } from "./model_links.js";
import { t } from "./shell.js";
import { wakeWorker } from "./bridge.js";
import { submitTask } from "./submit.js";
import { showError, downloadWithSaveDialog } from "./view.js";

// Views that draw the whole result zone themselves, by the name a tool's
// record gives; those in a tool's own module (the video translator's, the
// logo watermark's) register here, so this module needs none of theirs.
const ownViews = { tracker: showTrackerView };
export function registerResultView(name, view) {
  ownViews[name] = view;
}

export { escapeHtml, safeExternalUrl };

// --- save routine ---------------------------------------------------------


// --- building blocks --------------------------------------------------------

function heading(text) {
  return el("h3", { className: "result-heading", text });
}

function nameField(defaultName) {
  return el("input", {
    className: "name-field",
    attrs: { type: "text", placeholder: t("ph-filename"), "data-i18n-placeholder": "ph-filename", "aria-label": t("ph-filename") },
  });
}

function saveRow(address, defaultName, label) {
  const field = nameField();
  field.value = defaultName;
  const button = el("button", { className: "btn btn-primary", attrs: { type: "button" } }, [icon("download-simple"), el("span", { text: label })]);
  button.addEventListener("click", () => downloadWithSaveDialog(address, field.value.trim() || defaultName));
  return el("div", { className: "save-row" }, [field, button]);
}

// A download link. With a suggested name the output is asked for without the
// attachment flag: the server's attachment name would beat the link's own.
function plainLink(address, label, suggested) {
  const href = suggested ? address : `${address}?download=true`;
  const link = el("a", { className: "btn btn-primary", attrs: { href } }, [icon("download-simple"), el("span", { text: label })]);
  if (suggested) link.setAttribute("download", suggested);
  return link;
}

// A player, or a note where the browser cannot play the format (an AVI, say):
// the download below it is then the way to watch the video.
function video(address, type, maxHeight) {
  const note = () => el("p", { className: "notice-text video-note", text: t("video-no-preview"), attrs: { "data-i18n": "video-no-preview" } });
  const player = el("video", { className: "result-video", attrs: { controls: "", preload: "metadata" } });
  if (!player.canPlayType(type)) return note();
  player.style.maxHeight = maxHeight;
  player.append(el("source", { attrs: { src: address, type } }));
  return player;
}

const VIDEO_TYPES = { mp4: "video/mp4", mov: "video/quicktime", avi: "video/x-msvideo", webm: "video/webm" };

function readOnlyArea(text, className = "") {
  const area = el("textarea", { className: `text-area result-text ${className}`, attrs: { readonly: "" } });
  area.value = text ?? "";
  return area;
}

function copyButton(label, area) {
  const text = el("span", { text: label });
  const glyph = icon("copy");
  const button = el("button", { className: "btn btn-ghost", attrs: { type: "button" } }, [glyph, text]);
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(area.value);
    } catch (error) {
      console.warn("copy:", error);
    }
    text.textContent = t("btn-copied");
    glyph.className = "ph ph-check";
    setTimeout(() => {
      text.textContent = label;
      glyph.className = "ph ph-copy";
    }, 2000);
  });
  return button;
}

// Markdown with HTML inside the text kept as text and only web links.
let markdown = null;
function renderMarkdown(text) {
  if (!markdown) {
    markdown = new window.marked.Marked({
      gfm: true,
      renderer: {
        html({ text: raw }) {
          return escapeHtml(raw);
        },
        link({ href, title, tokens }) {
          const inner = this.parser.parseInline(tokens);
          const titleAttr = title ? ` title="${escapeHtml(title)}"` : "";
          return `<a href="${escapeHtml(safeExternalUrl(href))}"${titleAttr} target="_blank" rel="noopener noreferrer">${inner}</a>`;
        },
        image({ href, text: alt }) {
          const safe = safeExternalUrl(href);
          return safe === "#" ? escapeHtml(alt) : `<img src="${escapeHtml(safe)}" alt="${escapeHtml(alt)}">`;
        },
      },
    });
  }
  return markdown.parse(String(text ?? ""));
}

function sanitiseLinks(root) {
  for (const link of root.querySelectorAll("a[href]")) {
    const href = link.getAttribute("href");
    if (!href.startsWith("#")) link.setAttribute("href", safeExternalUrl(href));
    link.setAttribute("rel", "noopener noreferrer");
  }
}

async function docxPreview(box, address) {
  try {
    const response = await fetch(address);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const converted = await window.mammoth.convertToHtml({ arrayBuffer: await response.arrayBuffer() });
    const doc = new DOMParser().parseFromString(`<div>${converted.value}</div>`, "text/html");
    const content = doc.body.firstElementChild;
    for (const node of content.querySelectorAll("script, style, iframe, object, embed")) node.remove();
    sanitiseLinks(content);
    if (!content.textContent.trim() && !content.querySelector("img, table")) {
      box.replaceChildren(el("em", { text: t("preview-empty") }));
    } else {
      box.replaceChildren(...content.childNodes);
    }
  } catch (error) {
    box.replaceChildren(el("span", { text: t("err-preview") + errorText(error) }));
  }
}

// --- table preview, comparison slider -------------------------------------

export function tablePreview(data) {
  const columns = Object.keys(data || {});
  const cells = columns.map((name) => (Array.isArray(data[name]) ? data[name] : []));
  const rows = Math.max(0, ...cells.map((column) => column.length));
  const table = el("table", { className: "preview-table" });
  table.append(el("thead", {}, [el("tr", {}, columns.map((name) => el("th", { text: name })))]));
  const body = el("tbody");
  for (let i = 0; i < rows; i++) {
    body.append(el("tr", {}, cells.map((column) => el("td", { text: i < column.length && column[i] !== null && column[i] !== undefined ? String(column[i]) : "" }))));
  }
  table.append(body);
  return el("div", { className: "table-scroll" }, [table]);
}

function comparisonSlider(outputAddress, inputAddress) {
  const box = el("div", { className: "compare-box" });
  const bottom = el("img", { className: "compare-result", attrs: { alt: "" } });
  bottom.src = outputAddress;
  const topImage = el("img", { className: "compare-original", attrs: { alt: "" } });
  if (inputAddress) topImage.src = inputAddress;
  const clip = el("div", { className: "compare-clip" }, [topImage, el("span", { className: "compare-label left", text: t("compare-original") })]);
  const handle = el("div", { className: "compare-handle", attrs: { role: "slider", tabindex: "0", "aria-label": t("compare-aria") } }, [icon("arrows-left-right")]);
  box.append(bottom, el("span", { className: "compare-label right", text: t("compare-result") }), clip, handle);

  const place = (x) => {
    const width = box.clientWidth;
    const clamped = Math.max(0, Math.min(width, x));
    clip.style.width = `${clamped}px`;
    handle.style.left = `${clamped}px`;
  };
  const fit = () => {
    topImage.style.width = `${box.clientWidth}px`;
  };
  requestAnimationFrame(() => {
    fit();
    place(box.clientWidth / 2);
  });
  window.addEventListener("resize", fit);
  let dragging = false;
  const move = (clientX) => place(clientX - box.getBoundingClientRect().left);
  handle.addEventListener("mousedown", (event) => { dragging = true; event.preventDefault(); });
  handle.addEventListener("touchstart", () => { dragging = true; }, { passive: true });
  window.addEventListener("mousemove", (event) => { if (dragging) move(event.clientX); });
  window.addEventListener("touchmove", (event) => { if (dragging && event.touches[0]) move(event.touches[0].clientX); }, { passive: true });
  window.addEventListener("mouseup", () => { dragging = false; });
  window.addEventListener("touchend", () => { dragging = false; });
  handle.addEventListener("keydown", (event) => {
    const current = parseFloat(handle.style.left) || 0;
    if (event.key === "ArrowLeft") place(current - 20);
    if (event.key === "ArrowRight") place(current + 20);
  });
  return el("div", {}, [box]);
}

// --- content tracker view ---------------------------------------------------

const TRACKER_TABS = [
  ["web", " Web", "globe"],
  ["youtube", " YouTube", "youtube-logo"],
  ["x", " X", "x-logo"],
  ["instagram", " Instagram", "instagram-logo"],
];
let activeTrackerTab = "web";
let trackerData = {};

function renderTrackerList() {
  const list = $("tracker-list");
  list.replaceChildren();
  for (const tab of $("tracker-tabs").children) tab.classList.toggle("active", tab.dataset.tab === activeTrackerTab);
  const items = Array.isArray(trackerData.platforms && trackerData.platforms[activeTrackerTab]) ? trackerData.platforms[activeTrackerTab] : [];
  // Why a platform's list may be short or empty (no API key, a service that
  // did not answer), when the search says so.
  const problem = trackerData.problems && typeof trackerData.problems[activeTrackerTab] === "string"
    ? trackerData.problems[activeTrackerTab] : "";
  if (items.length === 0) {
    list.append(el("p", { className: "tracker-empty", text: t("tracker-no-match"), attrs: { "data-i18n": "tracker-no-match" } }));
  }
  if (problem) list.append(el("p", { className: "tracker-problem muted", text: problem }));
  if (items.length === 0) return;
  for (const item of items) {
    const link = el("a", {
      text: item && item.title ? item.title : t("tracker-untitled"),
      attrs: { href: safeExternalUrl(item && item.url), target: "_blank", rel: "noopener noreferrer", referrerpolicy: "no-referrer" },
    });
    list.append(el("div", { className: "tracker-card" }, [
      el("div", { className: "tracker-date", text: "◷ " + (item && item.date ? item.date : "") }),
      el("h4", {}, [link]),
      el("p", { className: "muted", text: item && item.snippet ? item.snippet : "" }),
    ]));
  }
}

function showTrackerView(record) {
  show($("result-zone"));
  hide($("drop-zone"));
  hide($("input-image-panel"));
  // The tabs and their list are the whole result: no empty panel above them.
  $("result-content").replaceChildren();
  hide($("result-content"));
  const data = record && record.result && record.result.platforms ? record.result : record || {};
  trackerData = data.platforms ? data : {};
  const outlet = (data && data.outlet) || "Bexlo";
  const tabs = $("tracker-tabs");
  tabs.replaceChildren();
  for (const [key, label, glyph] of TRACKER_TABS) {
    const tab = el("button", { className: `tracker-tab tab-${key}`, attrs: { type: "button", role: "tab", "data-tab": key } }, [
      icon(glyph), el("span", { text: outlet + label }),
    ]);
    tab.addEventListener("click", () => {
      activeTrackerTab = key;
      renderTrackerList();
    });
    tabs.append(tab);
  }
  show($("tracker-panel"));
  renderTrackerList();
}

// --- transcript translation ---------------------------------------------------

export async function translateInlineTranscript() {
  const area = document.querySelector("#result-content .transcript-source");
  const target = $("transcript-target");
  const text = area ? area.value : "";
  if (!text) return;
  const language = target.value;
  const form = new FormData();
  form.append("text", text);
  form.append("source_language", "Auto Detect");
  form.append("target_language", language);
  await submitTask({
    tool: "translate", route: toolOf("translate").textRoute, form, inputName: `Transcript (${language})`,
    fallback: t("err-translation-start"), prefix: t("err-failed-prefix"),
  });
}

// --- the views -----------------------------------------------------------------

function fromDownloadUrl(result) {
  return API_BASE + result.download_url;
}

function extensionOf(text) {
  const dot = text.lastIndexOf(".");
  return dot < 0 ? "" : text.slice(dot + 1).toLowerCase();
}

// Blurring without one of its detectors leaves what that detector finds as it
// was: say which ones were missing, so a plain success is never mistaken for
// a complete one.
const BLUR_DETECTORS = ["pose", "face_cascade", "vehicles", "plate_cascade"];
function blurDetectorNote(result) {
  const missing = Array.isArray(result.missing_detectors) ? result.missing_detectors.filter((name) => BLUR_DETECTORS.includes(name)) : [];
  if (missing.length === 0) return [];
  const names = missing.map((name) => t(`blur-detector-${name}`)).join(", ");
  return [el("p", { className: "hint blur-missing", text: `${t("note-blur-missing")} ${names}` })];
}

// The views inside the result zone, by the name a tool's record gives: each
// shows a record that has its field (`needs`); any other record falls to the
// general views (a text, an output file, the record itself).
const VIEWS = {
  pptx: { needs: "download_url", build(result, has) {
    const parts = [icon("presentation-chart", { color: "#f97316", className: "big-icon" }), heading(t("pdf2ppt-complete"))];
    if (has("page_count")) parts.push(el("p", { text: `${result.page_count} ${t("pdf2ppt-pages")}` }));
    if (result.mixed_page_sizes === true) parts.push(el("p", { className: "muted", text: t("pdf2ppt-mixed-note") }));
    parts.push(saveRow(fromDownloadUrl(result), "Bexlo-PDF-to-PowerPoint", t("btn-download-pptx")));
    return el("div", { className: "result-card" }, parts);
  } },
  pdf: { needs: "download_url", build(result) {
    const frame = el("iframe", { className: "pdf-frame", attrs: { title: "PDF" } });
    frame.src = fromDownloadUrl(result);
    const parts = [frame, saveRow(fromDownloadUrl(result), "Bexlo-Output", t("btn-download-pdf"))];
    // A file compression could not make smaller comes back as it was, and the view says so.
    if (result.unchanged === true) parts.unshift(el("p", { className: "hint compress-unchanged", text: t("note-compress-unchanged") }));
    return el("div", {}, parts);
  } },
  audio: { needs: "output_file", build(result, has) {
    const address = outputUrl(result.output_file);
    const audio = el("audio", { attrs: { controls: "" } }, [el("source", { attrs: { src: address, type: "audio/mpeg" } })]);
    const parts = [el("h3", { className: "result-heading" }, [icon("speaker-high"), el("span", { text: t("result-audio") })]), audio];
    // Which voice spoke: the online neural voice, or the offline one that stands in for it.
    if (result.engine === "online" || result.engine === "offline") {
      const engine = t(result.engine === "online" ? "tts-engine-online" : "tts-engine-offline");
      parts.push(el("p", { className: "muted tts-engine", text: has("voice") ? `${engine}: ${result.voice}` : engine }));
      if (result.offline_reason === "unreachable") parts.push(el("p", { className: "muted tts-offline-note", text: t("tts-offline-unreachable") }));
    }
    parts.push(plainLink(address, t("btn-download-mp3")));
    return el("div", { className: "result-card" }, parts);
  } },
  "video-compress": { needs: "download_url", build(result) {
    const figure = (label, value, green) =>
      el("div", { className: "figure" }, [el("span", { className: "muted", text: label }), el("strong", { text: value, style: green ? "color:#10b981" : "" })]);
    return el("div", {}, [
      el("div", { className: "result-card" }, [
        el("h3", { text: t("result-compressed") }),
        el("div", { className: "figures" }, [
          figure(t("figure-original"), `${result.original_mb} MB`), figure(t("figure-compressed"), `${result.compressed_mb} MB`, true),
          figure(t("figure-saved"), `${result.reduction_percent}%`, true),
        ]),
      ]),
      video(fromDownloadUrl(result), "video/mp4", "500px"),
      saveRow(fromDownloadUrl(result), "Bexlo-Output", t("btn-download-compressed")),
    ]);
  } },
  zip: { needs: "download_url", build(result) {
    return el("div", { className: "result-card" }, [
      icon("file-zip", { className: "big-icon" }), heading(t("result-split")),
      plainLink(fromDownloadUrl(result), t("btn-download-zip-file"), "split_pdf_results.zip"),
    ]);
  } },
  blur: { needs: "download_url", build(result) {
    const ext = extensionOf(result.download_url);
    const address = fromDownloadUrl(result);
    if (["mp4", "mov", "avi"].includes(ext)) {
      return el("div", {}, [video(address, VIDEO_TYPES[ext], "500px"),
        saveRow(address, "Bexlo-Output", t("btn-download-blurred-video")), ...blurDetectorNote(result)]);
    }
    const image = el("img", { className: "result-image", attrs: { alt: "" } });
    image.src = address;
    image.style.maxHeight = "500px";
    return el("div", {}, [el("h3", { className: "result-heading" }, [icon("check"), el("span", { text: t("result-blurred") })]), image,
      saveRow(address, "Bexlo-Output", t("btn-download-blurred-image")), ...blurDetectorNote(result)]);
  } },
  compare: { needs: "download_url", build(result) {
    const parts = [comparisonSlider(fromDownloadUrl(result), state.uploadedImageUrl), saveRow(fromDownloadUrl(result), "Bexlo-Output", t("btn-download-result"))];
    // Without the network the worker fills with a simpler method and says so.
    if (result.engine === "classic") parts.push(el("p", { className: "hint", text: t("note-eraser-classic") }));
    return el("div", {}, parts);
  } },
  sheet: { needs: "download_url", build(result) {
    // Named after its sheet, not the task's id.
    const sheet = result.data && typeof result.data.sheet_name === "string" && result.data.sheet_name.trim();
    const name = `${(sheet || "Sheet1").replace(/[\\/:*?"<>|\u0000-\u001f]/g, "_")}.xlsx`;
    return el("div", {}, [heading(t("live-table")), tablePreview(result.data), plainLink(fromDownloadUrl(result), t("btn-download-excel"), name)]);
  } },
  docx: { needs: "download_url", build(result) {
    const box = el("div", { className: "docx-preview", text: t("preview-loading") });
    docxPreview(box, fromDownloadUrl(result));
    return el("div", {}, [box, saveRow(fromDownloadUrl(result), "Bexlo-Output", t("btn-download-word"))]);
  } },
  markdown: { needs: "full_text", build(result) {
    const rendered = el("div", { className: "markdown-box" });
    rendered.innerHTML = renderMarkdown(result.full_text);
    sanitiseLinks(rendered);
    const raw = readOnlyArea(result.full_text, "raw-markdown");
    const parts = [rendered, heading(t("result-raw-markdown")), raw, copyButton(t("btn-copy-markdown"), raw)];
    // Text recognition also gives the page as a PDF with a searchable text layer.
    if (typeof result.pdf_url === "string" && result.pdf_url.startsWith("/outputs/")) {
      parts.push(plainLink(API_BASE + result.pdf_url, t("btn-download-searchable-pdf"), "Bexlo-OCR.pdf"));
    }
    return el("div", {}, parts);
  } },
  // A transcript, with the bar that translates it.
  transcript: { needs: "full_text", build: (result, has) => textView(result, has, true) },
};

function textView(result, has, translatable) {
  const parts = [];
  let main;
  if (has("original_text")) {
    main = readOnlyArea(result.full_text, "translated-text");
    parts.push(el("div", { className: "side-by-side" }, [
      el("div", {}, [heading(t("result-original-text")), readOnlyArea(result.original_text, "original-text")]),
      el("div", {}, [heading(t("result-translated-text")), main]),
    ]));
  } else {
    main = readOnlyArea(result.full_text, "transcript-source");
    parts.push(heading(t("result-text")), main);
  }
  if (translatable) {
    main.classList.add("transcript-source");
    const select = el("select", { attrs: { id: "transcript-target", "aria-label": t("target-language") } },
      [["Turkish", "opt-turkish"], ["English", "opt-english"], ["Spanish", "opt-spanish"], ["German", "opt-german"]]
        .map(([name, key]) => el("option", { text: t(key), attrs: { value: name, "data-i18n": key } })));
    const go = el("button", { className: "btn btn-primary", attrs: { type: "button" }, text: t("btn-translate"), on: { click: translateInlineTranscript } });
    parts.push(el("div", { className: "translate-bar" }, [el("span", { text: t("translate-bar") }), select, go]));
  }
  parts.push(copyButton(t("btn-copy-text"), main));
  return el("div", {}, parts);
}

function buildView(tool, result) {
  const has = (field) => result[field] !== undefined && result[field] !== null && result[field] !== "";
  const view = VIEWS[toolOf(tool).view];
  if (view && has(view.needs)) return view.build(result, has);
  if (has("full_text")) return textView(result, has, false);
  if (has("output_file")) {
    const name = String(result.output_file);
    const lower = name.toLowerCase();
    const address = outputUrl(name);
    if ([".png", ".jpg", ".jpeg", ".webp", ".bmp", ".gif"].some((end) => lower.endsWith(end))) {
      const image = el("img", { className: "result-image centred", attrs: { alt: "" } });
      image.src = address;
      image.style.maxHeight = "400px";
      return el("div", {}, [image, saveRow(address, "Bexlo-Output", t("btn-download-image"))]);
    }
    if ([".mp4", ".mov", ".webm"].some((end) => lower.endsWith(end))) {
      return el("div", {}, [video(address, "video/mp4", "400px"), saveRow(address, "Bexlo-Output", t("btn-download-video-file"))]);
    }
    return el("div", {}, [saveRow(address, "Bexlo-Output", t("btn-download-file"))]);
  }
  return el("pre", { className: "json-view", text: JSON.stringify(result, null, 2) });
}

export function clearResultViews() {
  $("result-content").replaceChildren();
  hide($("input-image-panel"));
  $("input-image").removeAttribute("src");
}

// The error view of a finished job, alone: none of the tool's zones beside it.
export function showFailure(message) {
  hide($("drop-zone"));
  for (const zone of document.querySelectorAll("#workspace > .outer-zone")) hide(zone);
  hide($("tracker-panel"));
  showError(message);
}

export function showResult(result) {
  const tool = state.currentTool;
  const entry = toolOf(tool);
  const record = result && typeof result === "object" ? result : { value: result };
  const own = Object.prototype.hasOwnProperty.call(ownViews, entry.view) ? ownViews[entry.view] : null;
  if (own) {
    hide($("processing-zone"));
    own(record);
    return;
  }
  // A task that reports its failure inside the record shows that failure.
  const failure = recordFailure(record);
  if (failure !== null) {
    showFailure(serverText(failure));
    return;
  }
  hide($("processing-zone"));
  show($("result-zone"));
  wakeWorker(tool);
  hide($("drop-zone"));
  for (const zone of document.querySelectorAll("#workspace > .outer-zone")) hide(zone);
  hide($("tracker-panel"));
  hide($("counter-panel"));
  hide($("picker-panel"));
  show($("result-content"));
  const panel = $("input-image-panel");
  if (state.uploadedImageUrl && entry.inputImage !== false) {
    $("input-image").src = state.uploadedImageUrl;
    show(panel);
  } else {
    hide(panel);
  }
  $("result-content").replaceChildren(buildView(tool, record));
  $("result-content").append(...recordNotes(tool, record));
}
