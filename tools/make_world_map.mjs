// Builds the built-in world map asset ("LKXM", version 2) from Natural Earth 1:110m admin-0
// countries as packaged by world-atlas (TopoJSON), with ISO 3166-1 codes from Debian's iso-codes.
//
//   node make_world_map.mjs <countries-110m.json> <iso_3166-1.json> <output file>
//
// Every ring becomes one open, clockwise outer ring in degrees, cut at the antimeridian, and is
// triangulated here so the program never triangulates at run time.
import fs from 'node:fs';
import earcut from 'earcut';

// Display names by code, in the order the countries must come out of the data.
const DISPLAY_NAMES = {
  FJ: "Fiji", TZ: "Tanzania", EH: "Western Sahara", CA: "Canada", US: "United States of America",
  KZ: "Kazakhstan", UZ: "Uzbekistan", PG: "Papua New Guinea", ID: "Indonesia", AR: "Argentina",
  CL: "Chile", CD: "Democratic Republic of the Congo", SO: "Somalia", KE: "Kenya", SD: "Sudan",
  TD: "Chad", HT: "Haiti", DO: "Dominican Republic", RU: "Russia", BS: "The Bahamas",
  FK: "Falkland Islands", NO: "Norway", GL: "Greenland", TF: "French Southern and Antarctic Lands",
  TL: "East Timor", ZA: "South Africa", LS: "Lesotho", MX: "Mexico", UY: "Uruguay", BR: "Brazil",
  BO: "Bolivia", PE: "Peru", CO: "Colombia", PA: "Panama", CR: "Costa Rica", NI: "Nicaragua",
  HN: "Honduras", SV: "El Salvador", GT: "Guatemala", BZ: "Belize", VE: "Venezuela", GY: "Guyana",
  SR: "Suriname", FR: "France", EC: "Ecuador", PR: "Puerto Rico", JM: "Jamaica", CU: "Cuba",
  ZW: "Zimbabwe", BW: "Botswana", NA: "Namibia", SN: "Senegal", ML: "Mali", MR: "Mauritania",
  BJ: "Benin", NE: "Niger", NG: "Nigeria", CM: "Cameroon", TG: "Togo", GH: "Ghana",
  CI: "Ivory Coast", GN: "Guinea", GW: "Guinea-Bissau", LR: "Liberia", SL: "Sierra Leone",
  BF: "Burkina Faso", CF: "Central African Republic", CG: "Republic of the Congo", GA: "Gabon",
  GQ: "Equatorial Guinea", ZM: "Zambia", MW: "Malawi", MZ: "Mozambique", SZ: "Eswatini",
  AO: "Angola", BI: "Burundi", IL: "Israel", LB: "Lebanon", MG: "Madagascar", PS: "Palestine",
  GM: "The Gambia", TN: "Tunisia", DZ: "Algeria", JO: "Jordan", AE: "United Arab Emirates",
  QA: "Qatar", KW: "Kuwait", IQ: "Iraq", OM: "Oman", VU: "Vanuatu", KH: "Cambodia", TH: "Thailand",
  LA: "Laos", MM: "Myanmar", VN: "Vietnam", KP: "North Korea", KR: "South Korea", MN: "Mongolia",
  IN: "India", BD: "Bangladesh", BT: "Bhutan", NP: "Nepal", PK: "Pakistan", AF: "Afghanistan",
  TJ: "Tajikistan", KG: "Kyrgyzstan", TM: "Turkmenistan", IR: "Iran", SY: "Syria", AM: "Armenia",
  SE: "Sweden", BY: "Belarus", UA: "Ukraine", PL: "Poland", AT: "Austria", HU: "Hungary",
  MD: "Moldova", RO: "Romania", LT: "Lithuania", LV: "Latvia", EE: "Estonia", DE: "Germany",
  BG: "Bulgaria", GR: "Greece", TR: "Turkey", AL: "Albania", HR: "Croatia", CH: "Switzerland",
  LU: "Luxembourg", BE: "Belgium", NL: "Netherlands", PT: "Portugal", ES: "Spain", IE: "Ireland",
  NC: "New Caledonia", SB: "Solomon Islands", NZ: "New Zealand", AU: "Australia", LK: "Sri Lanka",
  CN: "People's Republic of China", TW: "Taiwan", IT: "Italy", DK: "Denmark", GB: "United Kingdom",
  IS: "Iceland", AZ: "Azerbaijan", GE: "Georgia", PH: "Philippines", MY: "Malaysia", BN: "Brunei",
  SI: "Slovenia", FI: "Finland", SK: "Slovakia", CZ: "Czech Republic", ER: "Eritrea", JP: "Japan",
  PY: "Paraguay", YE: "Yemen", SA: "Saudi Arabia", AQ: "Antarctica", CY: "Cyprus", MA: "Morocco",
  EG: "Egypt", LY: "Libya", ET: "Ethiopia", DJ: "Djibouti", UG: "Uganda", RW: "Rwanda",
  BA: "Bosnia and Herzegovina", MK: "North Macedonia", RS: "Serbia", ME: "Montenegro",
  XK: "Kosovo", TT: "Trinidad and Tobago", SS: "South Sudan",
};

// Features without an ISO 3166-1 numeric code are left out (Northern Cyprus, Somaliland), except
// Kosovo, which takes the user-assigned code that IP databases use for it.
const CODES_BY_FEATURE_NAME = { Kosovo: 'XK' };

// A vertex where the outline turns back within this angle of a full reversal is a zero-width
// sliver poking into a neighbour (Sudan has two); it is dropped.
const SPIKE_TURN_DEGREES = 179.5;

const [topologyPath, isoPath, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error('usage: node make_world_map.mjs <countries-110m.json> <iso_3166-1.json> <output>');
  process.exit(2);
}

const alpha2ByNumeric = new Map(
  JSON.parse(fs.readFileSync(isoPath, 'utf8'))['3166-1'].map(c => [c.numeric, c.alpha_2]));

const topology = JSON.parse(fs.readFileSync(topologyPath, 'utf8'));
const arcs = decodeArcs(topology);

const countries = [];
for (const feature of topology.objects.countries.geometries) {
  const code = feature.id === undefined
    ? CODES_BY_FEATURE_NAME[feature.properties.name]
    : alpha2ByNumeric.get(feature.id);
  if (code === undefined) continue;
  const name = DISPLAY_NAMES[code];
  if (name === undefined) throw new Error(`no display name for ${code} (${feature.properties.name})`);
  const parts = feature.type === 'Polygon' ? [feature.arcs] : feature.arcs;
  // Only the outer ring (the first) of each part is kept: the map has no holes.
  const rings = parts.flatMap(part => outerRings(stitchRing(part[0])));
  const polygons = rings.map(points => ({ points, indices: earcut(points.flat()) }));
  countries.push({ code, name, label: labelPoint(polygons), polygons });
}

const expected = Object.keys(DISPLAY_NAMES);
const produced = countries.map(c => c.code);
if (produced.join() !== expected.join()) {
  throw new Error(`countries differ from the expected list:\n  got      ${produced.join(' ')}\n  expected ${expected.join(' ')}`);
}

fs.writeFileSync(outPath, encode(countries));

// TopoJSON arcs are delta-encoded integers; the transform turns them into degrees.
function decodeArcs({ arcs, transform }) {
  const [kx, ky] = transform.scale;
  const [dx, dy] = transform.translate;
  return arcs.map(arc => {
    let x = 0, y = 0;
    return arc.map(([qx, qy]) => [snapAntimeridian((x += qx) * kx + dx), (y += qy) * ky + dy]);
  });
}

// Quantisation leaves the map's edges a rounding error off ±180.
function snapAntimeridian(lon) {
  return Math.abs(Math.abs(lon) - 180) < 1e-9 ? Math.sign(lon) * 180 : lon;
}

// Joins a ring's arcs (a negative index means the arc reversed); each arc starts where the last
// ended, so its first point is dropped, and so is the closing repetition of the first point.
function stitchRing(arcIndices) {
  const ring = [];
  for (const index of arcIndices) {
    const arc = index < 0 ? arcs[~index].slice().reverse() : arcs[index];
    ring.push(...(ring.length ? arc.slice(1) : arc));
  }
  ring.pop();
  return ring;
}

// One source ring as a list of map rings: unwrapped so that no edge is longer than half the
// globe, cleaned, then either closed through the pole (a ring around it) or cut at ±180.
function outerRings(ring) {
  const unwrapped = unwrap(ring);
  const shift = unwrapped.winding;
  const points = clean(unwrapped.points, shift);
  if (shift !== 0) return [poleRing(points, shift)];
  return cutAtAntimeridian(points).map(clockwise);
}

function unwrap(ring) {
  const points = [];
  let offset = 0;
  for (const [lon, lat] of ring) {
    if (points.length) {
      const previous = points[points.length - 1][0];
      while (lon + offset - previous > 180) offset -= 360;
      while (lon + offset - previous < -180) offset += 360;
    }
    points.push([lon + offset, lat]);
  }
  // The closing edge decides whether the ring goes once around a pole.
  let closing = ring[0][0] + offset - points[points.length - 1][0];
  while (closing > 180) { closing -= 360; offset -= 360; }
  while (closing < -180) { closing += 360; offset += 360; }
  return { points, winding: offset };
}

// Drops repeated points and zero-width spikes until none is left. `shift` is the longitude the
// ring gains in one turn (360 around a pole, else 0): the point after the last is the first one
// shifted by it.
function clean(points, shift) {
  const ring = points.slice();
  const at = i => {
    const n = ring.length;
    const p = ring[((i % n) + n) % n];
    return [p[0] + Math.floor(i / n) * shift, p[1]];
  };
  let changed = true;
  while (changed && ring.length > 1) {
    changed = false;
    for (let i = 0; i < ring.length && ring.length > 1; i++) {
      const p = at(i), next = at(i + 1);
      if (samePoint(p, next) || (ring.length >= 3 && isSpike(at(i - 1), p, next))) {
        ring.splice(i, 1);
        changed = true;
        i--;
      }
    }
  }
  return ring;
}

function isSpike(a, b, c) {
  const ux = b[0] - a[0], uy = b[1] - a[1], vx = c[0] - b[0], vy = c[1] - b[1];
  const turn = Math.abs(Math.atan2(ux * vy - uy * vx, ux * vx + uy * vy)) * 180 / Math.PI;
  return turn > SPIKE_TURN_DEGREES;
}

// A ring around the south pole (Antarctica) is opened where it crosses the antimeridian and closed
// along latitude −90: it starts at (−180, −90) and ends at (180, −90), each corner written twice,
// which is the asset's documented form of this ring; its closing edge spans the map's width.
function poleRing(points, shift) {
  if (shift !== 360 || points.some(p => p[1] > 0)) {
    throw new Error('only an eastward ring around the south pole is supported');
  }
  const n = points.length;
  const at = i => [points[i % n][0] + Math.floor(i / n) * shift, points[i % n][1]];
  const crossings = [];
  for (let i = 0; i < n; i++) {
    const a = at(i), b = at(i + 1);
    const line = antimeridianAtOrAbove(Math.min(a[0], b[0]));
    if (line < Math.max(a[0], b[0])) crossings.push({ i, line, east: a[0] < b[0] });
  }
  if (crossings.length !== 1 || !crossings[0].east) {
    throw new Error('a ring around the pole must cross the antimeridian exactly once');
  }
  const { i, line } = crossings[0];
  const start = crossingPoint(at(i), at(i + 1), line);
  const end = [start[0] + 360, start[1]];
  const ring = [start];
  for (let k = i + 1; k <= i + n; k++) ring.push(at(k));
  if (!samePoint(ring[ring.length - 1], end)) ring.push(end);
  const body = ring.map(([lon, lat]) => [lon - line - 180, lat]);
  return [[-180, -90], [-180, -90], ...body, [180, -90], [180, -90]];
}

// The smallest longitude 180 + 360k that is not below `lon`.
function antimeridianAtOrAbove(lon) {
  return 180 + 360 * Math.ceil((lon - 180) / 360);
}

function crossingPoint(a, b, line) {
  if (a[0] === line) return a;
  if (b[0] === line) return b;
  return [line, a[1] + (line - a[0]) * (b[1] - a[1]) / (b[0] - a[0])];
}

function samePoint(a, b) {
  return a[0] === b[0] && a[1] === b[1];
}

// Splits an unwrapped ring at the antimeridian line it spans (at most one) into one ring per side,
// each moved back into −180..180. Both sides of a crossing get a point exactly on the line, and the
// closing edge of each piece runs along it.
function cutAtAntimeridian(points) {
  const lons = points.map(p => p[0]);
  const line = antimeridianAtOrAbove(Math.min(...lons));
  const pieces = line < Math.max(...lons) ? splitAtLine(points, line) : [points];
  return pieces.map(piece => {
    const lons = piece.map(p => p[0]);
    const turns = Math.round((Math.min(...lons) + Math.max(...lons)) / 2 / 360);
    return piece.map(([lon, lat]) => [lon - 360 * turns, lat]);
  });
}

function splitAtLine(points, line) {
  const side = p => Math.sign(p[0] - line);
  const ring = [];
  points.forEach((p, i) => {
    const next = points[(i + 1) % points.length];
    ring.push(p);
    if (side(p) * side(next) < 0) ring.push(crossingPoint(p, next, line));
  });
  const pieces = [];
  for (const s of [-1, 1]) {
    // Runs of points not on the other side, each bounded by points on the line.
    const first = ring.findIndex(p => side(p) === -s);
    if (first < 0) throw new Error('a ring spanning the antimeridian has points on one side only');
    const runs = [];
    let run = [];
    for (let k = 1; k <= ring.length; k++) {
      const p = ring[(first + k) % ring.length];
      if (side(p) !== -s) { run.push(p); continue; }
      if (run.some(q => side(q) === s)) runs.push(run);
      run = [];
    }
    if (runs.length !== 1) throw new Error('a ring crossing the antimeridian more than twice is not supported');
    pieces.push(runs[0]);
  }
  return pieces;
}

function signedArea(points) {
  let twice = 0;
  points.forEach((p, i) => {
    const q = points[(i + 1) % points.length];
    twice += p[0] * q[1] - q[0] * p[1];
  });
  return twice / 2;
}

// Clockwise with longitude east and latitude north means a negative shoelace area.
function clockwise(points) {
  return signedArea(points) > 0 ? points.slice().reverse() : points;
}

// The shoelace centroid of the country's polygon of largest absolute area, from the points as
// stored (single precision).
function labelPoint(polygons) {
  let best = null, bestArea = -1;
  for (const { points } of polygons) {
    const area = Math.abs(signedArea(points));
    if (area > bestArea) { best = points; bestArea = area; }
  }
  let twiceArea = 0, cx = 0, cy = 0;
  best.forEach((p, i) => {
    const q = best[(i + 1) % best.length];
    const cross = p[0] * q[1] - q[0] * p[1];
    twiceArea += cross;
    cx += (p[0] + q[0]) * cross;
    cy += (p[1] + q[1]) * cross;
  });
  return [cx / (3 * twiceArea), cy / (3 * twiceArea)];
}

function encode(countries) {
  const chunks = [];
  const u16 = v => { const b = Buffer.alloc(2); b.writeUInt16LE(v); chunks.push(b); };
  const u32 = v => { const b = Buffer.alloc(4); b.writeUInt32LE(v); chunks.push(b); };
  const f32 = v => { const b = Buffer.alloc(4); b.writeFloatLE(v); chunks.push(b); };
  chunks.push(Buffer.from('LKXM', 'ascii'));
  u16(2);
  u32(countries.length);
  for (const { code, name, label, polygons } of countries) {
    const nameBytes = Buffer.from(name, 'utf8');
    chunks.push(Buffer.from(code, 'ascii'));
    u16(nameBytes.length);
    chunks.push(nameBytes);
    f32(label[0]);
    f32(label[1]);
    u16(polygons.length);
    for (const { points, indices } of polygons) {
      u32(points.length);
      for (const [lon, lat] of points) { f32(lon); f32(lat); }
      u32(indices.length);
      indices.forEach(u32);
    }
  }
  return Buffer.concat(chunks);
}
