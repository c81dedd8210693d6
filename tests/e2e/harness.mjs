// Shared set-up of the browser tests: a private native stack on free
// loopback ports and a headless Chromium driven by playwright-core.
import { before, after } from "node:test";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtempSync, rmSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

const require = createRequire(path.join(process.env.BEXLO_WEB_MODULES || "web/node_modules", "noop.js"));
const { chromium } = require("playwright-core");

export const FIXTURES = process.env.BEXLO_E2E_FIXTURES || path.dirname(new URL(import.meta.url).pathname);

// The ports the stack uses by default: a page that calls them by habit must
// fail here, so a test stack never gets one of them.
const DEFAULT_PORTS = new Set([8000, 8001, 8188]);

export async function freePort() {
  for (;;) {
    const port = await anyFreePort();
    if (!DEFAULT_PORTS.has(port)) return port;
  }
}

function anyFreePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `bexlo` with its own data folder; resolves once it reports its address.
// `env` adds settings to its environment.
export async function startStack({ env = {} } = {}) {
  const dataDir = mkdtempSync(path.join(tmpdir(), "bexlo-e2e-"));
  const port = await freePort();
  const controlPort = await freePort();
  const child = spawn(process.env.BEXLO_BIN || "bexlo",
    ["--data-dir", dataDir, "--port", String(port), "--control-port", String(controlPort)],
    { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`bexlo did not start:\n${output}`)), 60000);
    const onData = (chunk) => {
      output += chunk;
      const match = output.match(/Bexlo is running at (http:\/\/127\.0\.0\.1:\d+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`bexlo exited with ${code}:\n${output}`));
    });
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return {
    url,
    controlUrl: `http://127.0.0.1:${controlPort}`,
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

function chromiumPath() {
  if (process.env.BEXLO_CHROMIUM) return process.env.BEXLO_CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error("no chromium on PATH; set BEXLO_CHROMIUM");
}

// Playwright gives each launch a fresh, empty profile of its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// A fresh page on the stack; `before` runs in the page before its scripts.
// With `hostControl`, the page gets the desktop host's bridge functions,
// carried out here against that worker control server.
export async function openPage(browser, url, { before, arg, hostControl, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, viewport });
  if (before) await context.addInitScript(before, arg);
  const bridgeCalls = [];
  if (hostControl) {
    for (const [name, action] of [["HostStartTool", "start-worker"], ["HostStopTool", "stop-worker"]]) {
      await context.exposeFunction(name, async (worker) => {
        bridgeCalls.push([name, worker]);
        const response = await fetch(`${hostControl}/${action}?name=${encodeURIComponent(worker)}`);
        return response.ok ? "OK" : `HTTP ${response.status}`;
      });
    }
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  // Alerts are answered at once and remembered.
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await page.goto(url);
  await page.waitForFunction(() => typeof window.showResult === "function");
  return { page, context, errors, bridgeCalls, dialogs };
}

// A `before` script for pages as in a plain browser: headless Chromium
// answers the save-file picker as if the user cancelled, so without one the
// page's save routine takes its download path.
export function withoutSavePicker() {
  Object.defineProperty(window, "showSaveFilePicker", { value: undefined });
}

// Follows the newest job in the jobs panel to completion and opens its result.
export async function openFinishedJob(page) {
  await page.click("#nav-jobs");
  const card = page.locator(".job-card").first();
  // Ended either way: a failed job says why at once instead of running out
  // the guard. The guard is generous for a loaded two-core machine.
  await card.locator(".job-state.success, .job-state.failed").waitFor({ timeout: 180000 });
  if (await card.locator(".job-state.failed").count()) {
    throw new Error(`the job failed: ${(await card.textContent()).trim()}`);
  }
  await card.locator(".job-view").click();
  await page.locator("#result-zone").waitFor({ state: "visible" });
}

// Drops a file, as a user dragging it from the desktop would, on `selector`.
export async function dropFile(page, selector, name, bytes, type = "application/pdf") {
  const transfer = await page.evaluateHandle(({ name, data, type }) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name, { type }));
    return transfer;
  }, { name, data: Buffer.from(bytes).toString("base64"), type });
  for (const kind of ["dragenter", "dragover", "drop"]) await page.dispatchEvent(selector, kind, { dataTransfer: transfer });
}

export function fixture(name) {
  return path.join(FIXTURES, "fixtures", name);
}

export function readFixture(name) {
  return readFileSync(fixture(name));
}

// A small valid PDF with `pages` pages, each showing its number.
export function makePdf(pages) {
  const objects = ["<< /Type /Catalog /Pages 2 0 R >>"];
  const kids = [];
  const body = [];
  for (let i = 0; i < pages; i++) {
    const pageObj = 4 + i * 2;
    kids.push(`${pageObj} 0 R`);
    const stream = `BT /F1 48 Tf 72 700 Td (Page ${i + 1}) Tj ET`;
    body.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageObj + 1} 0 R >>`);
    body.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  }
  objects.push(`<< /Type /Pages /Kids [${kids.join(" ")}] /Count ${pages} >>`);
  objects.push("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push(...body);
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((object, index) => {
    offsets.push(out.length);
    out += `${index + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

// Page count of a PDF as MuPDF's mutool reads it.
export function pdfPageCount(file) {
  const info = execFileSync("mutool", ["info", file], { encoding: "utf8" });
  return Number(info.match(/Pages:\s*(\d+)/)[1]);
}

// Registers a suite's set-up: a private stack, a browser and, with a prefix,
// a scratch folder, all gone when the suite ends. Read them from the object
// returned, once the suite's tests run; `env.scratchFile` writes a file
// there and gives its path.
export function useStack({ scratchPrefix, stackEnv } = {}) {
  const env = {
    scratchFile(name, bytes) {
      const file = path.join(env.scratch, name);
      writeFileSync(file, bytes);
      return file;
    },
  };
  before(async () => {
    env.stack = await startStack({ env: stackEnv });
    env.browser = await launchBrowser();
    if (scratchPrefix) env.scratch = mkdtempSync(path.join(tmpdir(), scratchPrefix));
  });
  after(async () => {
    await env.browser?.close();
    await env.stack?.stop();
    if (env.scratch) rmSync(env.scratch, { recursive: true, force: true });
  });
  return env;
}
