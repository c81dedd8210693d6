// The frame of the page: catalogue, navigation, language, theme, settings.
import { $, el, icon, show, hide, state, API_BASE } from "./common.js";
import { TOOLS, SECTIONS, titleKey, descKey } from "./tools.js";

function catalogueTable() {
  return window.translations || null;
}

export function t(key) {
  const table = catalogueTable();
  if (!table || !table[state.lang]) return key;
  const text = table[state.lang][key];
  return text === undefined ? key : text;
}

export function setLanguage(lang) {
  const table = catalogueTable();
  if (!table || !table[lang]) return;
  state.lang = lang;
  localStorage.setItem("bexlo_lang", lang);
  updateLanguageUI();
}

export function toggleLanguage() {
  setLanguage(state.lang === "en" ? "tr" : "en");
}

export function updateLanguageUI() {
  $("lang-toggle").textContent = state.lang.toUpperCase();
  const texts = (catalogueTable() || {})[state.lang] || {};
  for (const node of document.querySelectorAll("[data-i18n]")) {
    const text = texts[node.dataset.i18n];
    if (text === undefined) continue;
    if (node.tagName === "OPTION") node.label = text;
    node.textContent = text;
  }
  for (const node of document.querySelectorAll("[data-i18n-placeholder]")) {
    const text = texts[node.dataset.i18nPlaceholder];
    if (text !== undefined) node.placeholder = text;
  }
  for (const node of document.querySelectorAll("[data-i18n-aria-label]")) {
    const text = texts[node.dataset.i18nAriaLabel];
    if (text !== undefined) node.setAttribute("aria-label", text);
  }
  document.documentElement.lang = state.lang;
  for (const listener of languageListeners) listener();
}

const languageListeners = [];
export function onLanguageChange(listener) {
  languageListeners.push(listener);
}

function applyThemeIcon(light) {
  $("theme-icon").className = light ? "ph ph-moon" : "ph ph-sun";
}

export function initTheme() {
  const light = localStorage.getItem("theme") === "light";
  document.body.classList.toggle("light-mode", light);
  applyThemeIcon(light);
}

export function toggleTheme() {
  const light = !document.body.classList.contains("light-mode");
  document.body.classList.toggle("light-mode", light);
  localStorage.setItem("theme", light ? "light" : "dark");
  applyThemeIcon(light);
}

export function getToolDisplayName(tool) {
  const card = document.querySelector(`.tool-card[data-tool="${CSS.escape(tool)}"] .tool-title`);
  return card ? card.textContent : tool;
}

export function renderCatalogue(openTool) {
  const root = $("catalogue");
  root.replaceChildren();
  for (const section of SECTIONS) {
    const grid = el("div", { className: "tool-grid" });
    for (const [tool, { glyph, filled }] of Object.entries(TOOLS).filter(([, entry]) => entry.section === section)) {
      const title = el("h3", { className: "tool-title", text: t(titleKey(tool)), attrs: { "data-i18n": titleKey(tool) } });
      const desc = el("p", { className: "tool-desc", text: t(descKey(tool)), attrs: { "data-i18n": descKey(tool) } });
      const card = el("button", { className: "tool-card", attrs: { type: "button", "data-tool": tool } }, [
        el("div", { className: "icon-tile" }, [icon(glyph, { fill: !!filled })]),
        title,
        desc,
      ]);
      card.addEventListener("click", () => openTool(tool));
      grid.append(card);
    }
    root.append(
      el("div", { className: "category" }, [
        el("h2", { className: "category-title", text: t(section), attrs: { "data-i18n": section } }),
        grid,
      ]),
    );
  }
}

export function showCatalogue() {
  hide($("workspace"));
  show($("catalogue"));
  show($("hero"));
}

export function showWorkspace() {
  hide($("catalogue"));
  hide($("hero"));
  show($("workspace"));
}

async function checkBackend() {
  const box = $("settings-status");
  box.replaceChildren(el("span", { className: "muted", text: t("settings-checking") }));
  let ok = false;
  try {
    const response = await fetch(`${API_BASE}/health`, { cache: "no-store" });
    ok = response.ok;
  } catch {
    ok = false;
  }
  box.replaceChildren(
    ok ? icon("check-circle", { fill: true, color: "#10b981" }) : icon("x-circle", { fill: true, color: "#ef4444" }),
    el("span", { text: t(ok ? "settings-backend-ok" : "settings-backend-down") }),
  );
}

export function openSettings() {
  $("settings-lang").value = state.lang;
  show($("settings-dialog"));
  $("settings-close").focus();
  checkBackend();
}

export function closeSettings() {
  hide($("settings-dialog"));
}

export function initShell({ openTool, openJobs, leaveWorkspace }) {
  const stored = localStorage.getItem("bexlo_lang");
  const table = catalogueTable();
  if (stored && table && table[stored]) state.lang = stored;
  renderCatalogue(openTool);

  const link = (id, action) =>
    $(id).addEventListener("click", (event) => {
      event.preventDefault();
      action();
    });
  link("nav-tools", leaveWorkspace);
  link("nav-jobs", openJobs);
  link("nav-settings", openSettings);
  $("theme-toggle").addEventListener("click", toggleTheme);
  $("lang-toggle").addEventListener("click", toggleLanguage);
  $("settings-theme-btn").addEventListener("click", toggleTheme);
  $("settings-lang").addEventListener("change", (event) => setLanguage(event.target.value));
  $("settings-close").addEventListener("click", closeSettings);
  $("settings-dialog").addEventListener("click", (event) => {
    if (event.target === $("settings-dialog")) closeSettings();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("settings-dialog").classList.contains("hidden")) closeSettings();
  });
}
