// Helpers of the editor and in-page tool suites: images made with libvips'
// command line program, the multipart body the page sent, and PNG facts read
// back through libvips.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";

export function vips(...args) {
  execFileSync("vips", args.map(String));
}

// A width x height sRGB image of one colour (three or four values), with
// optional rectangles [left, top, width, height, values] drawn on it.
export function makeImage(dir, name, width, height, values, rects = []) {
  const raw = path.join(dir, `${name}.v`);
  vips("black", raw, width, height, "--bands", values.length);
  vips("linear", raw, `${raw}.l.v`, values.map(() => 1).join(" "), values.join(" "), "--uchar");
  vips("copy", `${raw}.l.v`, `${raw}.s.v`, "--interpretation", "srgb");
  for (const [left, top, w, h, colour] of rects) vips("draw_rect", `${raw}.s.v`, colour.join(" "), left, top, w, h, "--fill");
  const out = path.join(dir, name);
  vips("copy", `${raw}.s.v`, out);
  return out;
}

export function header(file, field) {
  return execFileSync("vipsheader", ["-f", field, file], { encoding: "utf8" }).trim();
}

// The decoded samples of an image file, band-interleaved, as libvips reads them.
export function samples(dir, file) {
  const raw = path.join(dir, `${path.basename(file)}.raw`);
  vips("rawsave", file, raw);
  return readFileSync(raw);
}

// Fields of a multipart form body: text as strings, files as { filename, type, data }.
export function multipart(request) {
  const type = request.headers()["content-type"] || "";
  const boundary = type.match(/boundary=(?:"([^"]+)"|([^;]+))/);
  if (!boundary) throw new Error(`not a multipart body: ${type}`);
  const body = request.postDataBuffer();
  const marker = Buffer.from(`--${boundary[1] || boundary[2]}`);
  const fields = {};
  let at = body.indexOf(marker);
  while (at >= 0) {
    const start = at + marker.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(marker, start);
    const part = body.subarray(start + 2, next - 2); // after CRLF, before CRLF
    const split = part.indexOf("\r\n\r\n");
    const head = part.subarray(0, split).toString();
    const data = part.subarray(split + 4);
    const name = head.match(/name="([^"]*)"/)[1];
    const filename = head.match(/filename="([^"]*)"/);
    const contentType = head.match(/content-type:\s*([^\r\n]+)/i);
    fields[name] = filename ? { filename: filename[1], type: contentType ? contentType[1] : "", data } : data.toString();
    at = next;
  }
  return fields;
}

// Range inputs take no typing: the value is set as a slider drag would.
export async function setRange(page, selector, value) {
  await page.locator(selector).evaluate((node, to) => {
    node.value = String(to);
    node.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
}
