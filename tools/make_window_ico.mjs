// Turns the window icon (256 x 256 straight-alpha RGBA from make_window_icon.mjs) into a Windows
// .ico for the executable: the full size and the sizes Explorer, the taskbar and the title bar
// ask for, each an area average of the full image so the small ones stay sharp.
//
//   node make_window_ico.mjs <window_icon.rgba> <output.ico>
import fs from 'node:fs';

const SOURCE_SIZE = 256;
const SIZES = [256, 64, 48, 32, 24, 16];

function scaled(rgba, size) {
  if (size === SOURCE_SIZE) return rgba;
  const out = Buffer.alloc(size * size * 4);
  const step = SOURCE_SIZE / size;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      // Premultiplied sums over the source pixels the target pixel covers, by the overlap.
      let r = 0, g = 0, b = 0, a = 0, area = 0;
      const x0 = x * step, x1 = x0 + step, y0 = y * step, y1 = y0 + step;
      for (let sy = Math.floor(y0); sy < Math.ceil(y1); sy++) {
        const wy = Math.min(y1, sy + 1) - Math.max(y0, sy);
        for (let sx = Math.floor(x0); sx < Math.ceil(x1); sx++) {
          const w = wy * (Math.min(x1, sx + 1) - Math.max(x0, sx));
          const i = (sy * SOURCE_SIZE + sx) * 4;
          const alpha = rgba[i + 3] / 255;
          r += rgba[i] * alpha * w;
          g += rgba[i + 1] * alpha * w;
          b += rgba[i + 2] * alpha * w;
          a += alpha * w;
          area += w;
        }
      }
      const o = (y * size + x) * 4;
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
      }
      out[o + 3] = Math.round((a / area) * 255);
    }
  }
  return out;
}

// One image as the .ico format stores it: a BITMAPINFOHEADER of twice the height (colour plus
// mask), 32-bit BGRA rows bottom to top, then the 1-bit mask (all zero: the alpha decides).
function iconImage(rgba, size) {
  const maskRow = Math.ceil(size / 32) * 4;
  const image = Buffer.alloc(40 + size * size * 4 + maskRow * size);
  image.writeUInt32LE(40, 0);
  image.writeInt32LE(size, 4);
  image.writeInt32LE(size * 2, 8);
  image.writeUInt16LE(1, 12);
  image.writeUInt16LE(32, 14);
  image.writeUInt32LE(0, 16);
  image.writeUInt32LE(size * size * 4 + maskRow * size, 20);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const i = (y * size + x) * 4;
      const o = 40 + ((size - 1 - y) * size + x) * 4;
      image[o] = rgba[i + 2];
      image[o + 1] = rgba[i + 1];
      image[o + 2] = rgba[i];
      image[o + 3] = rgba[i + 3];
    }
  }
  return image;
}

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node make_window_ico.mjs <window_icon.rgba> <output.ico>');
  process.exit(2);
}
const rgba = fs.readFileSync(input);
if (rgba.length !== SOURCE_SIZE * SOURCE_SIZE * 4) {
  console.error(`${input}: expected ${SOURCE_SIZE * SOURCE_SIZE * 4} bytes, found ${rgba.length}`);
  process.exit(1);
}

const images = SIZES.map((size) => iconImage(scaled(rgba, size), size));
const header = Buffer.alloc(6 + 16 * images.length);
header.writeUInt16LE(0, 0);
header.writeUInt16LE(1, 2);  // an icon, not a cursor
header.writeUInt16LE(images.length, 4);
let offset = header.length;
images.forEach((image, n) => {
  const e = 6 + 16 * n;
  header[e] = SIZES[n] % 256;  // 256 is written as 0
  header[e + 1] = SIZES[n] % 256;
  header.writeUInt16LE(1, e + 4);
  header.writeUInt16LE(32, e + 6);
  header.writeUInt32LE(image.length, e + 8);
  header.writeUInt32LE(offset, e + 12);
  offset += image.length;
});
fs.writeFileSync(output, Buffer.concat([header, ...images]));
