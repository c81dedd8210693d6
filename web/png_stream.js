// PNG files written strip by strip: the editors build masks and pictures at
// the image's natural size, which for a large photograph would not fit in one
// canvas and its pixel copy at once. Each strip is drawn on a small canvas,
// read back, turned into PNG rows and deflated as it comes.

const SIGNATURE = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(parts) {
  let crc = 0xffffffff;
  for (const bytes of parts) {
    for (let i = 0; i < bytes.length; i++) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = new Uint8Array(8);
  const view = new DataView(head.buffer);
  view.setUint32(0, data.length);
  const name = new TextEncoder().encode(type);
  head.set(name, 4);
  const tail = new Uint8Array(4);
  new DataView(tail.buffer).setUint32(0, crc32([name, data]));
  return [head, data, tail];
}

// Rows of at most this many bytes of canvas pixels are read per strip.
const STRIP_BYTES = 16 * 1024 * 1024;

export function stripRows(width) {
  return Math.max(1, Math.floor(STRIP_BYTES / (width * 4)));
}

// Encodes a width x height PNG of 8-bit samples: grey (`channels` 1) or RGBA
// (4). `drawStrip(context, top, rows)` paints the rows from `top` on a canvas
// of `rows` rows whose origin is that row; `pixel(rgba, offset)` turns one
// read-back pixel into grey for a one-channel file.
export async function encodePngStrips(width, height, { channels, drawStrip, grey }) {
  const rowsPer = Math.min(height, stripRows(width));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = rowsPer;
  const context = canvas.getContext("2d", { willReadFrequently: true });

  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header[8] = 8;
  header[9] = channels === 1 ? 0 : 6;
  const parts = [SIGNATURE, ...chunk("IHDR", header)];

  const stream = new CompressionStream("deflate");
  const writer = stream.writable.getWriter();
  const reading = (async () => {
    const reader = stream.readable.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      parts.push(...chunk("IDAT", value));
    }
  })();

  const stride = 1 + width * channels;
  for (let top = 0; top < height; top += rowsPer) {
    const rows = Math.min(rowsPer, height - top);
    context.save();
    context.clearRect(0, 0, width, rowsPer);
    drawStrip(context, top, rows);
    context.restore();
    const pixels = context.getImageData(0, 0, width, rows).data;
    const out = new Uint8Array(stride * rows);
    for (let y = 0; y < rows; y++) {
      let at = y * stride + 1; // filter byte 0: the row as it is
      const from = y * width * 4;
      if (channels === 1) {
        for (let x = 0; x < width; x++) out[at++] = grey(pixels, from + x * 4);
      } else {
        out.set(pixels.subarray(from, from + width * 4), at);
      }
    }
    await writer.write(out);
  }
  await writer.close();
  await reading;
  parts.push(...chunk("IEND", new Uint8Array(0)));
  return new Blob(parts, { type: "image/png" });
}

// An image element for the address once the browser has decoded it; rejects
// when the browser cannot decode it.
export async function loadImage(url) {
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch {
    throw new Error("undecodable image");
  }
  if (!image.naturalWidth || !image.naturalHeight) throw new Error("undecodable image");
  return image;
}
