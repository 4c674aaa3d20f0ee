// Builds the built-in IP tables from the pinned ip-location-db packages:
//   node make_ip_tables.mjs <node_modules> <country.bin> <asn.bin>
// The country table ("LKXB") covers all of IPv4 and IPv6 without gaps or overlaps: the data
// leaves reserved space out, and every gap plus every special-purpose range gets "ZZ". The ASN
// table ("LKXA") keeps its gaps and carries one organisation name per AS number.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [nodeModules, countryOut, asnOut] = process.argv.slice(2);
if (!asnOut) {
  console.error('usage: make_ip_tables.mjs <node_modules> <country.bin> <asn.bin>');
  process.exit(2);
}

const V4_MAX = (1n << 32n) - 1n;
const V6_MAX = (1n << 128n) - 1n;

// Reserved and special-purpose blocks that never carry a country, whatever the data says.
const SPECIAL_V4 = [
  '0.0.0.0/8', '10.0.0.0/8', '100.64.0.0/10', '127.0.0.0/8', '169.254.0.0/16', '172.16.0.0/12',
  '192.0.0.0/24', '192.0.2.0/24', '192.88.99.0/24', '192.168.0.0/16', '198.18.0.0/15',
  '198.51.100.0/24', '203.0.113.0/24', '224.0.0.0/4', '240.0.0.0/4',
];
// Outside 2000::/3 the data has nothing, so gaps already give "ZZ" there (::/3, fc00::/7,
// fe80::/10, ff00::/8 ...); these are the special blocks inside global unicast space.
const SPECIAL_V6 = ['2001:2::/48', '2001:10::/28', '2001:20::/28', '2001:db8::/32', '3fff::/20'];

// The data's own month, from a package version such as 2.3.2026060120.
function dataMonth(pkgDir) {
  const { version } = JSON.parse(readFileSync(join(pkgDir, 'package.json'), 'utf8'));
  const m = /^\d+\.\d+\.(\d{4})(\d{2})/.exec(version);
  if (!m) throw new Error(`no date in package version ${version}`);
  return `${m[1]}-${m[2]}`;
}

// One CSV line with RFC 4180 quoting ("" inside quotes is one quote).
function splitCsv(line) {
  const fields = [];
  let i = 0;
  while (i <= line.length) {
    if (line[i] === '"') {
      let text = '';
      i++;
      for (;;) {
        const q = line.indexOf('"', i);
        if (q < 0) throw new Error(`unterminated quote: ${line}`);
        text += line.slice(i, q);
        if (line[q + 1] === '"') { text += '"'; i = q + 2; } else { i = q + 1; break; }
      }
      fields.push(text);
      i++; // the comma
    } else {
      const c = line.indexOf(',', i);
      const end = c < 0 ? line.length : c;
      fields.push(line.slice(i, end));
      i = end + 1;
    }
  }
  return fields;
}

function readRows(file) {
  return readFileSync(file, 'utf8').split('\n').map((l) => l.replace(/\r$/, '')).filter((l) => l.length > 0)
    .map(splitCsv);
}

function parseV4(text) {
  return text.split('.').reduce((acc, part) => (acc << 8n) | BigInt(part), 0n);
}

function parseV6(text) {
  const [head, tail] = text.includes('::') ? text.split('::') : [text, null];
  const groups = (s) => (s ? s.split(':') : []);
  const h = groups(head);
  const t = tail === null ? [] : groups(tail);
  const all = tail === null ? h : [...h, ...Array(8 - h.length - t.length).fill('0'), ...t];
  if (all.length !== 8) throw new Error(`bad IPv6 address ${text}`);
  return all.reduce((acc, g) => (acc << 16n) | BigInt(parseInt(g, 16)), 0n);
}

function cidr(text, bits) {
  const [addr, len] = text.split('/');
  const first = bits === 32 ? parseV4(addr) : parseV6(addr);
  const size = 1n << BigInt(bits - Number(len));
  return { first, last: first + size - 1n };
}

// Resolves overlaps so the result is sorted and disjoint: a higher priority wins, then the
// narrower range (the more specific announcement), then the later row.
function resolveOverlaps(rows) {
  rows.forEach((r, i) => { r.order = i; });
  rows.sort((a, b) => (a.first < b.first ? -1 : a.first > b.first ? 1 : a.order - b.order));
  const beats = (a, b) => {
    if (a.priority !== b.priority) return a.priority > b.priority;
    const wa = a.last - a.first, wb = b.last - b.first;
    if (wa !== wb) return wa < wb;
    return a.order > b.order;
  };
  const out = [];
  const pending = []; // pieces cut off by a winner, kept sorted by first
  const addPending = (r) => {
    let i = pending.length;
    while (i > 0 && pending[i - 1].first > r.first) i--;
    pending.splice(i, 0, r);
  };
  let next = 0;
  for (;;) {
    let r;
    if (pending.length && (next >= rows.length || pending[0].first <= rows[next].first)) r = pending.shift();
    else if (next < rows.length) r = rows[next++];
    else break;
    const p = out[out.length - 1];
    if (!p || r.first > p.last) { out.push(r); continue; }
    if (beats(r, p)) {
      if (p.last > r.last) addPending({ ...p, first: r.last + 1n });
      if (p.first === r.first) out.pop(); else p.last = r.first - 1n;
      out.push(r);
    } else if (r.last > p.last) {
      addPending({ ...r, first: p.last + 1n });
    }
  }
  return out;
}

// Fills every gap in [0, max] with `value`.
function fillGaps(rows, max, value) {
  const out = [];
  let next = 0n;
  for (const r of rows) {
    if (r.first > next) out.push({ first: next, last: r.first - 1n, value });
    out.push(r);
    next = r.last + 1n;
  }
  if (next <= max) out.push({ first: next, last: max, value });
  return out;
}

function mergeEqualNeighbours(rows) {
  const out = [];
  for (const r of rows) {
    const p = out[out.length - 1];
    if (p && p.value === r.value && p.last + 1n === r.first) p.last = r.last;
    else out.push({ first: r.first, last: r.last, value: r.value });
  }
  return out;
}

function countryRows(file, special, bits) {
  const data = readRows(file).map(([first, last, code]) => {
    if (!/^[A-Z]{2}$/.test(code)) throw new Error(`unexpected country code ${code}`);
    return { first: BigInt(first), last: BigInt(last), value: code, priority: 0 };
  });
  const reserved = special.map((c) => ({ ...cidr(c, bits), value: 'ZZ', priority: 1 }));
  const max = bits === 32 ? V4_MAX : V6_MAX;
  return mergeEqualNeighbours(fillGaps(resolveOverlaps([...data, ...reserved]), max, 'ZZ'));
}

// Little-endian writer into one growing buffer.
class Writer {
  constructor() { this.buf = Buffer.alloc(1 << 20); this.len = 0; }
  reserve(n) {
    if (this.len + n <= this.buf.length) return;
    const bigger = Buffer.alloc(Math.max(this.buf.length * 2, this.len + n));
    this.buf.copy(bigger, 0, 0, this.len);
    this.buf = bigger;
  }
  bytes(b) { const src = Buffer.from(b, 'utf8'); this.reserve(src.length); src.copy(this.buf, this.len); this.len += src.length; }
  u16(v) { this.reserve(2); this.buf.writeUInt16LE(v, this.len); this.len += 2; }
  u32(v) { this.reserve(4); this.buf.writeUInt32LE(Number(v), this.len); this.len += 4; }
  u128(v) {
    this.reserve(16);
    this.buf.writeBigUInt64LE(v & ((1n << 64n) - 1n), this.len);
    this.buf.writeBigUInt64LE(v >> 64n, this.len + 8);
    this.len += 16;
  }
  text(s) {
    const b = Buffer.from(s, 'utf8');
    if (b.length > 0xffff) throw new Error('text too long');
    this.u16(b.length);
    this.bytes(b);
  }
  header(magic, date) { this.bytes(magic); this.u16(1); this.text(date); }
  save(path) { mkdirSync(dirname(path), { recursive: true }); writeFileSync(path, this.buf.subarray(0, this.len)); }
}

function buildCountry() {
  const pkg = join(nodeModules, '@ip-location-db/dbip-country');
  const v4 = countryRows(join(pkg, 'dbip-country-ipv4-num.csv'), SPECIAL_V4, 32);
  const v6 = countryRows(join(pkg, 'dbip-country-ipv6-num.csv'), SPECIAL_V6, 128);
  const w = new Writer();
  w.header('LKXB', dataMonth(pkg));
  w.u32(v4.length);
  w.u32(v6.length);
  for (const r of v4) { w.u32(r.first); w.u32(r.last); w.bytes(r.value); }
  for (const r of v6) { w.u128(r.first); w.u128(r.last); w.bytes(r.value); }
  w.save(countryOut);
}

function buildAsn() {
  const pkg = join(nodeModules, '@ip-location-db/asn');
  // For each AS number, the name its rows carry most often (the first seen on a tie).
  const names = new Map();
  const load = (file) => resolveOverlaps(readRows(file).map(([first, last, asn, org]) => {
    const n = Number(asn);
    if (!Number.isInteger(n) || n < 0 || n > 0xffffffff) throw new Error(`bad AS number ${asn}`);
    const counts = names.get(n) ?? new Map();
    counts.set(org, (counts.get(org) ?? 0) + 1);
    names.set(n, counts);
    return { first: BigInt(first), last: BigInt(last), value: n, priority: 0 };
  }));
  const v4 = mergeEqualNeighbours(load(join(pkg, 'asn-ipv4-num.csv')));
  const v6 = mergeEqualNeighbours(load(join(pkg, 'asn-ipv6-num.csv')));
  const w = new Writer();
  w.header('LKXA', dataMonth(pkg));
  w.u32(v4.length);
  w.u32(v6.length);
  for (const r of v4) { w.u32(r.first); w.u32(r.last); w.u32(r.value); }
  for (const r of v6) { w.u128(r.first); w.u128(r.last); w.u32(r.value); }
  const asns = [...names.keys()].sort((a, b) => a - b);
  w.u32(asns.length);
  for (const asn of asns) {
    let best = null, bestCount = 0;
    for (const [name, count] of names.get(asn)) if (count > bestCount) { best = name; bestCount = count; }
    w.u32(asn);
    w.text(best);
  }
  w.save(asnOut);
}

buildCountry();
buildAsn();
