// One record per tool: everything the page knows about a tool, so adding a
// tool is one entry here (plus its texts in the catalogue and its zone's
// markup). The lowest module of the page: it imports nothing.
//
// An entry holds, where the tool has them:
// - section, glyph, filled: its card (catalogue section, icon font name, the
//   filled weight); the entries stand in the catalogue's order;
// - title, desc: its catalogue keys, when not `tool-<name>-title` / `-desc`;
// - worker: the worker that runs its tasks;
// - route: the orchestrator's submission route for its form; textRoute, the
//   one for a text where that differs (a transcript's translation);
// - upload: "yes" (upload area), "no" (drop zone without it), "none" (no drop zone);
// - hint, accept: the upload area's hint (a catalogue key) and type filter;
//   keepHint keeps those the previous tool set;
// - zones: the zones it opens with;
// - text: [button, placeholder] keys of the text zone, for tools that take
//   a pasted text (null: the default text);
// - fields: form fields its zones add, name to the id of the element whose
//   value is sent, or { checked: box name } for the ticked boxes as JSON;
// - intake: what takes a chosen, dropped or pasted file ("submit": the
//   generic submission; otherwise the editor, form or list that takes it);
// - status: the processing line's catalogue key for a generic submission;
// - view: the result view that shows its record;
// - inputImage: false when the result view shows no uploaded picture beside it.

export const SECTIONS = ["cat-pdf", "cat-text", "cat-image", "cat-media", "cat-security", "cat-excel"];

const IMAGE = "image/jpeg, image/png";
const PDF = "application/pdf";
const ANY = "";

export const TOOLS = {
  pdf2word: {
    section: "cat-pdf", glyph: "file-doc", worker: "worker-pdf2word", route: "/tasks/pdf2word",
    upload: "yes", hint: "hint-pdf-50", accept: "application/pdf,.pdf", intake: "submit", view: "docx",
  },
  merge_pdf: {
    section: "cat-pdf", glyph: "files", worker: "worker-merge", route: "/tasks/merge-pdf",
    upload: "no", zones: ["zone-merge"], intake: "merge", view: "pdf",
  },
  split_pdf: {
    section: "cat-pdf", glyph: "scissors", worker: "worker-split", route: "/tasks/split-pdf",
    upload: "no", zones: ["zone-split"], intake: "form", view: "zip",
  },
  delete_pdf: {
    section: "cat-pdf", glyph: "trash", worker: "worker-split", route: "/tasks/delete-pdf-pages",
    upload: "no", zones: ["zone-delete"], intake: "form", view: "pdf",
  },
  compress_pdf: {
    section: "cat-pdf", glyph: "arrows-in", worker: "worker-compress", route: "/tasks/compress-pdf",
    upload: "yes", hint: "hint-pdf-50", accept: PDF, zones: ["zone-compress"],
    fields: { quality: "compress-quality" }, intake: "submit", view: "pdf",
  },
  image2pdf: {
    section: "cat-pdf", glyph: "file-pdf", worker: "worker-image-edit", route: "/tasks/image2pdf",
    upload: "yes", hint: "hint-jpg-png-50", accept: IMAGE, intake: "submit", view: "pdf",
  },
  ppt2pdf: {
    section: "cat-pdf", glyph: "file-ppt", worker: "worker-ppt2pdf", route: "/tasks/ppt2pdf",
    upload: "yes", hint: "hint-ppt-50",
    accept: ".ppt, .pptx, application/vnd.ms-powerpoint, application/vnd.openxmlformats-officedocument.presentationml.presentation",
    intake: "submit", view: "pdf",
  },
  pdf2ppt: {
    section: "cat-pdf", glyph: "file-ppt", worker: "worker-ppt2pdf", route: "/tasks/pdf2ppt",
    upload: "yes", hint: "hint-pdf-50", accept: "application/pdf,.pdf", intake: "submit", status: "status-pdf2ppt", view: "pptx",
  },

  ocr: {
    section: "cat-text", glyph: "text-t", worker: "worker-ocr", route: "/tasks/ocr",
    upload: "yes", hint: "hint-jpg-png-pdf-50", accept: "image/jpeg, image/png, application/pdf",
    intake: "submit", status: "status-ai-first", view: "markdown",
  },
  summarize: {
    section: "cat-text", glyph: "article", worker: "worker-summarize", route: "/tasks/summarize",
    upload: "yes", hint: "hint-txt-pdf-10", accept: "text/plain, application/pdf", zones: ["zone-summary-lang", "zone-text"],
    text: ["text-btn-summarize", "text-ph-summarize"], fields: { summary_language: "summary-language" },
    intake: "submit", status: "status-ai-first",
  },
  text2markdown: {
    section: "cat-text", glyph: "markdown-logo", worker: "worker-summarize", route: "/tasks/text2markdown",
    upload: "no", zones: ["zone-text"], text: ["text-btn-markdown", "text-ph-markdown"], view: "markdown",
  },
  md2word: {
    section: "cat-text", glyph: "file-doc", worker: "worker-md2word", route: "/tasks/md2word",
    upload: "yes", hint: "hint-txt-md-10", accept: "text/plain, .md, .markdown", zones: ["zone-text"],
    text: ["text-btn-word", "text-ph-word"], intake: "submit", view: "docx",
  },
  wordcounter: {
    section: "cat-text", glyph: "text-aa",
    upload: "yes", hint: "hint-txt-pdf-docx-50", accept: "text/plain, application/pdf, .docx", zones: ["zone-text"],
    text: ["text-btn-count", null], intake: "counter",
  },
  translate: {
    section: "cat-text", glyph: "translate", filled: true, worker: "worker-translate", route: "/tasks/translate-document",
    textRoute: "/tasks/translate-text",
    upload: "yes", hint: "hint-pdf-50", accept: PDF, zones: ["zone-translate"],
    fields: { source_language: "source-language", target_language: "target-language" },
    intake: "submit", status: "status-ai-first", view: "pdf",
  },

  remove_bg: {
    section: "cat-image", glyph: "image-square", worker: "worker-image-edit", route: "/tasks/image-edit",
    upload: "yes", hint: "hint-jpg-png-50", accept: IMAGE, intake: "submit",
  },
  magic_eraser: {
    section: "cat-image", glyph: "eraser", worker: "worker-inpaint", route: "/tasks/inpaint",
    upload: "yes", hint: "hint-jpg-png-50", accept: IMAGE, intake: "eraser", view: "compare", inputImage: false,
  },
  resize_image: {
    section: "cat-image", glyph: "crop", worker: "worker-image-edit", route: "/tasks/crop-resize",
    upload: "yes", hint: "hint-jpg-png-webp-50", accept: "image/jpeg, image/png, image/webp", intake: "crop",
  },
  format_converter: {
    section: "cat-image", glyph: "arrows-left-right", worker: "worker-image-edit", route: "/tasks/image-convert",
    upload: "yes", hint: "hint-jpg-png-50", accept: IMAGE, zones: ["zone-convert"],
    fields: { conversion_direction: "convert-direction" }, intake: "submit",
  },
  image_analyzer: {
    section: "cat-image", glyph: "detective", worker: "worker-vision", route: "/tasks/analyze-image",
    upload: "yes", hint: "hint-jpg-png-50", accept: IMAGE, zones: ["zone-analyzer"],
    fields: { analyzer_language: "analyzer-language" }, intake: "submit",
  },
  colorpicker: {
    section: "cat-image", glyph: "eyedropper",
    upload: "yes", hint: "hint-any-50", accept: ANY, intake: "picker",
  },
  upscale: {
    section: "cat-image", glyph: "arrows-out", worker: "worker-upscale", route: "/tasks/upscale",
    upload: "yes", hint: "hint-jpg-png-10", accept: IMAGE, intake: "submit",
  },
  webp_convert: {
    section: "cat-image", glyph: "image-square", worker: "worker-webp", route: "/tasks/webp-convert",
    upload: "yes", hint: "hint-webp-20", accept: "image/webp", zones: ["zone-webp"],
    fields: { format: "webp-format" }, intake: "submit", inputImage: false,
  },
  // The view is the logo editor's own (registered by it).
  logo_watermark: {
    section: "cat-image", glyph: "stamp", worker: "worker-logo-watermark", route: "/tasks/logo-watermark",
    upload: "yes", keepHint: true, zones: ["zone-logo"], intake: "logo", view: "logo",
  },

  content_tracker: {
    section: "cat-media", glyph: "magnifying-glass", worker: "worker-content-tracker", route: "/tasks/content-tracker",
    upload: "none", zones: ["zone-search"], view: "tracker",
  },
  video_compress: {
    section: "cat-media", glyph: "file-video", worker: "worker-video-compress", route: "/tasks/video-compress",
    upload: "yes", hint: "hint-any-50", accept: ANY, intake: "submit", view: "video-compress",
  },
  tts: {
    section: "cat-media", glyph: "speaker-high", worker: "worker-tts", route: "/tasks/tts",
    upload: "yes", hint: "hint-txt-pdf-50", accept: "text/plain, application/pdf", zones: ["zone-tts"],
    intake: "form", view: "audio",
  },
  transcribe: {
    section: "cat-media", glyph: "microphone-stage", worker: "worker-whisper", route: "/tasks/transcribe",
    upload: "yes", hint: "hint-audio-50", accept: "audio/*", intake: "submit", view: "transcript",
  },
  // Its service is started by its panel, not through a task.
  live_transcribe: {
    section: "cat-media", glyph: "microphone-stage", worker: "worker-live-transcription",
    upload: "none", zones: ["zone-live"],
  },
  // The view is the video form's own (registered by it).
  video_translate: {
    section: "cat-media", glyph: "subtitles", worker: "worker-video-translate", route: "/tasks/video-translate",
    upload: "yes", hint: "hint-video-2gb", accept: "video/*", zones: ["zone-vt-options"],
    intake: "video-translate", view: "video-translate",
  },
  video_concat: {
    section: "cat-media", glyph: "film-strip", title: "tool-video-concat-title", desc: "desc-video-concat",
    worker: "worker-video-compress", route: "/tasks/video-concat",
    upload: "none", zones: ["zone-outro"],
  },

  kvkk_redact: {
    section: "cat-security", glyph: "shield-check", worker: "worker-kvkk", route: "/api/kvkk-redact",
    upload: "yes", hint: "hint-pdf-txt-log-50", accept: "application/pdf, text/plain, .log, .csv", zones: ["zone-kvkk"],
    fields: { options: { checked: "kvkk" } }, intake: "submit", view: "pdf",
  },
  interactive_blur: {
    section: "cat-security", glyph: "drop",
    upload: "yes", hint: "hint-jpg-png-50", accept: IMAGE, intake: "blur-brush", inputImage: false,
  },
  blur: {
    section: "cat-security", glyph: "eye-slash", worker: "worker-blur", route: "/tasks/blur",
    upload: "yes", hint: "hint-blur-50", accept: "image/jpeg, image/png, video/mp4, video/quicktime, video/x-msvideo",
    intake: "submit", status: "status-ai-first", view: "blur", inputImage: false,
  },

  text2excel: {
    section: "cat-excel", glyph: "file-xls", worker: "worker-excel", route: "/tasks/text2excel",
    upload: "no", zones: ["zone-rows", "zone-text"], text: [null, null], view: "sheet",
  },
  table_generator: {
    section: "cat-excel", glyph: "magic-wand", worker: "worker-table-generator", route: "/tasks/table_generator",
    upload: "no", zones: ["zone-text"], text: ["text-btn-table", "text-ph-table"], view: "sheet",
  },
};

// A tool's record; a name with none (no tool open yet) opens as a plain upload.
const NO_TOOL = Object.freeze({ upload: "yes" });
export function toolOf(name) {
  return Object.prototype.hasOwnProperty.call(TOOLS, name) ? TOOLS[name] : NO_TOOL;
}

// Jobs that no card starts: the Models view's downloads still wake their worker.
const CARDLESS_WORKERS = { models: "worker-models" };

export function workerOf(name) {
  return Object.prototype.hasOwnProperty.call(CARDLESS_WORKERS, name) ? CARDLESS_WORKERS[name] : toolOf(name).worker;
}

export function titleKey(name) {
  return toolOf(name).title || `tool-${name}-title`;
}

export function descKey(name) {
  return toolOf(name).desc || `tool-${name}-desc`;
}
