// Draws the program's window and tray icon: a shield holding a globe, in the palette of the map.
// Writes 256 x 256 pixels of 8-bit RGBA (straight alpha, rows top to bottom, no header).
//
//   node make_window_icon.mjs <output file>
//
// Each pixel is sampled 4 x 4 times, so every edge is anti-aliased.
import fs from 'node:fs';

const SIZE = 256;
const SAMPLES = 4;

const COLOR_ACTIVE = [61, 214, 192];
const COLOR_MAP_BG = [14, 19, 24];
const COLOR_LAND = [30, 39, 48];

// Shield: flat top with rounded corners, straight sides, then curving in to a point.
function inShield(x, y, inset) {
  const top = 26 + inset;
  const shoulder = 124;
  const tip = 238 - inset * 1.5;
  const halfWidth = 100 - inset;
  const corner = Math.max(18 - inset / 2, 1);
  if (y < top || y > tip) return false;
  const dx = Math.abs(x - SIZE / 2);
  let limit = halfWidth;
  if (y > shoulder) {
    const t = (y - shoulder) / (tip - shoulder);
    limit = halfWidth * (1 - t * t);
  }
  if (dx > limit) return false;
  if (y < top + corner && dx > halfWidth - corner) {
    const cx = dx - (halfWidth - corner);
    const cy = top + corner - y;
    return cx * cx + cy * cy <= corner * corner;
  }
  return true;
}

const GLOBE = { x: SIZE / 2, y: 120, r: 64 };
const LINE = 7;

// The globe's outline, equator, central meridian and two curved meridians.
function onGlobeLine(x, y) {
  const dx = x - GLOBE.x;
  const dy = y - GLOBE.y;
  const d = Math.hypot(dx, dy);
  if (d > GLOBE.r) return false;
  if (d >= GLOBE.r - LINE) return true;
  if (Math.abs(dy) <= LINE / 2 || Math.abs(dx) <= LINE / 2) return true;
  // An ellipse of half-width rx and the globe's height; distance to it by its gradient.
  const rx = GLOBE.r * 0.5;
  const ry = GLOBE.r;
  const f = (dx * dx) / (rx * rx) + (dy * dy) / (ry * ry) - 1;
  const grad = Math.hypot((2 * dx) / (rx * rx), (2 * dy) / (ry * ry));
  return grad > 0 && Math.abs(f / grad) <= LINE / 2;
}

function colourAt(x, y) {
  if (!inShield(x, y, 0)) return null;
  if (!inShield(x, y, 13)) return COLOR_ACTIVE;
  if (onGlobeLine(x, y)) return COLOR_ACTIVE;
  if (Math.hypot(x - GLOBE.x, y - GLOBE.y) <= GLOBE.r) return COLOR_MAP_BG;
  return COLOR_LAND;
}

const pixels = Buffer.alloc(SIZE * SIZE * 4);
for (let py = 0; py < SIZE; py++) {
  for (let px = 0; px < SIZE; px++) {
    const sum = [0, 0, 0];
    let covered = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const colour = colourAt(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES);
        if (colour === null) continue;
        covered++;
        for (let c = 0; c < 3; c++) sum[c] += colour[c];
      }
    }
    const at = (py * SIZE + px) * 4;
    if (covered > 0) for (let c = 0; c < 3; c++) pixels[at + c] = Math.round(sum[c] / covered);
    pixels[at + 3] = Math.round((255 * covered) / (SAMPLES * SAMPLES));
  }
}
fs.writeFileSync(process.argv[2], pixels);
