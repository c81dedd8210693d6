// Shared page state, addresses and small DOM helpers.

// The orchestrator serves this page, so its own origin is the API; opened
// from a file the page falls back to the orchestrator's usual address.
export const API_BASE = /^https?:$/.test(location.protocol) ? location.origin : "http://127.0.0.1:8188";
// The host's worker control server: the orchestrator's settings script names
// the address the stack was started with; opened from a file the page falls
// back to the usual one.
export const CONTROL_BASE = window.BEXLO_CONTROL_URL || "http://127.0.0.1:8001";

export const WORKER_MAP = {
  ocr: "worker-ocr",
  remove_bg: "worker-image-edit",
  image2pdf: "worker-image-edit",
  format_converter: "worker-image-edit",
  resize_image: "worker-image-edit",
  upscale: "worker-upscale",
  transcribe: "worker-whisper",
  summarize: "worker-summarize",
  text2markdown: "worker-summarize",
  translate: "worker-translate",
  pdf2word: "worker-pdf2word",
  merge_pdf: "worker-merge",
  split_pdf: "worker-split",
  delete_pdf: "worker-split",
  ppt2pdf: "worker-ppt2pdf",
  pdf2ppt: "worker-ppt2pdf",
  kvkk_redact: "worker-kvkk",
  magic_eraser: "worker-inpaint",
  blur: "worker-blur",
  image_analyzer: "worker-vision",
  compress_pdf: "worker-compress",
  md2word: "worker-md2word",
  video_compress: "worker-video-compress",
  video_concat: "worker-video-compress",
  tts: "worker-tts",
  webp_convert: "worker-webp",
  text2excel: "worker-excel",
  table_generator: "worker-table-generator",
  video_translate: "worker-video-translate",
  logo_watermark: "worker-logo-watermark",
  content_tracker: "worker-content-tracker",
  // the Models view's downloads
  models: "worker-models",
};

// Mutable page state shared by the modules; the job list is kept in the
// browser's storage as well (jobs.js).
export const state = {
  lang: "en",
  currentTool: "",
  uploadedImageUrl: null,
  jobs: [],
  // Worker name to the reason its last wake failed; cleared by a good wake.
  wakeFailures: {},
};

export const $ = (id) => document.getElementById(id);
export const show = (node) => node.classList.remove("hidden");
export const hide = (node) => node.classList.add("hidden");

// Builds an element; text is always set as plain text.
export function el(tag, options = {}, children = []) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined && options.text !== null) node.textContent = String(options.text);
  if (options.attrs) for (const [name, value] of Object.entries(options.attrs)) node.setAttribute(name, value);
  if (options.style) node.setAttribute("style", options.style);
  if (options.on) for (const [name, handler] of Object.entries(options.on)) node.addEventListener(name, handler);
  for (const child of children) if (child) node.append(child);
  return node;
}

export function icon(name, { fill = false, color = "", className = "" } = {}) {
  const node = el("i", { className: `${fill ? "ph-fill" : "ph"} ph-${name}${className ? " " + className : ""}` });
  if (color) node.style.color = color;
  return node;
}

export function escapeHtml(value) {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/'/g, "&#39;")
    .replace(/"/g, "&quot;");
}

export function safeExternalUrl(value) {
  try {
    const url = new URL(String(value ?? ""));
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : "#";
  } catch {
    return "#";
  }
}

export function outputUrl(name) {
  return `${API_BASE}/outputs/${name}`;
}

// Posts a form; resolves to { ok, status, body } or throws on no answer.
export async function postForm(path, form) {
  const response = await fetch(API_BASE + path, { method: "POST", body: form });
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return { ok: response.ok, status: response.status, body };
}

export function errorText(error) {
  return error && error.message ? error.message : String(error);
}

// Messages the orchestrator and the workers commonly answer with, in their
// English words, and the catalogue keys that say them in the page's language.
const SERVER_TEXTS = {
  "Only PPT or PPTX files are supported": "srv-only-ppt",
  "Only PDF files are supported": "srv-only-pdf",
  "Only PDF files are supported.": "srv-only-pdf-dot",
  "Only PDF files are supported for compression.": "srv-only-pdf-compress",
  "Only PDF files are supported for layout translation.": "srv-only-pdf-translate",
  "Only PDF files are supported for merging.": "srv-only-pdf-merge",
  "Only PDF files are supported for splitting.": "srv-only-pdf-split",
  "Only WebP files are supported": "srv-only-webp",
  "Only image files are supported": "srv-only-image",
  "Only image files are supported.": "srv-only-image-dot",
  "Only video files are supported": "srv-only-video",
  "Only video files are supported.": "srv-only-video-dot",
  "Please provide between 2 and 10 PDF files.": "srv-merge-count",
  "Either file or text must be provided": "srv-file-or-text",
  "Field required": "srv-field-required",
  "Invalid split pages format. Please provide comma separated numbers.": "srv-split-format",
  "Maximum 10 parts (9 split points) allowed.": "srv-split-max",
  "upload is too large": "srv-upload-too-large",
  "request is too large": "srv-request-too-large",
  "not enough disk space for the upload": "srv-no-space",
  "cannot store the upload": "srv-cannot-store",
  "Internal Server Error": "srv-internal",
  "Error: Cannot delete all pages.": "srv-delete-all",
  "Cannot read the image: the file is truncated or damaged.": "srv-image-incomplete",
  "The file name's extension is too long (at most 32 bytes).": "srv-extension-too-long",
  "The image could not be upscaled.": "srv-upscale-failed",
  "The file could not be blurred.": "srv-blur-failed",
};

// A server's message in the interface language when it is a known one,
// otherwise as the server wrote it.
export function serverText(message) {
  const key = SERVER_TEXTS[String(message).trim()];
  const texts = key && window.translations && window.translations[state.lang];
  return texts && texts[key] !== undefined ? texts[key] : message;
}

// The orchestrator's reason for a refusal: `detail` as text, or the messages
// of a validation list; the fallback when the answer has none.
export function refusalText(answer, fallback) {
  const detail = answer && answer.body ? answer.body.detail : undefined;
  if (typeof detail === "string" && detail.trim()) return serverText(detail);
  if (Array.isArray(detail)) {
    const messages = detail.map((item) => (item && typeof item === "object" ? item.msg : item)).filter(Boolean).map(serverText);
    if (messages.length) return messages.join("; ");
  }
  return fallback;
}

// The failure that a finished task reports inside its result record (an
// `error` field, or a `status` that begins with "Error"), or null.
export function recordFailure(result) {
  if (!result || typeof result !== "object") return null;
  const { error, status } = result;
  if (error !== undefined && error !== null && error !== "" && error !== false) {
    return typeof error === "string" ? error : JSON.stringify(error);
  }
  if (typeof status === "string" && /^\s*error\b/i.test(status)) return status.trim();
  return null;
}
