/*
 * Writes and reads the text store of persistent engine objects: a magic line, a snapshot of
 * provider, sublayer, filter and next-id lines, then a journal of checksummed blocks and
 * withdrawals of earlier blocks. The writers append tab-separated lines, escaping texts and
 * hex-encoding binary data, and journal_block wraps a batch of lines in a header with its stamp,
 * length and checksum. parse_store replays the snapshot line by line, then scans the journal for
 * entries at line starts. It keeps only blocks whose declared length holds whole lines, drops
 * withdrawn ones, and applies the rest in file order through apply_line. Filters must pass
 * filter_fault and are packed by the caller's FilterShapes.
 */
#include "platform/wfp_store_file.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <vector>

namespace hm {

namespace {

// Both tags end in a tab, so a line that starts with the bare word, or with a longer word, is not
// taken for an entry.
constexpr std::string_view BLOCK_TAG = "block\t";
constexpr std::string_view WITHDRAW_TAG = "withdraw\t";

// Backslash, tab, line feed and carriage return become two-character escapes, so a text can never
// split a field or a line; a tab inside a name is written as a backslash followed by t.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash at the very end has nothing to escape and fails the parse.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      // Any escape that escape never writes is refused rather than kept.
      default: return std::nullopt;
    }
  }
  return out;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  // Lowercase, high nibble first: byte 0x3f is written as 3f.
  static constexpr char digits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  // Text of odd length cannot hold whole bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The end check refuses a pair whose second character is not a hex digit, such as 3z, which
    // from_chars would read as 3.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(value);
  }
  return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be consumed, so 12a fails. Empty text fails in from_chars, and so do
  // values too large for T, such as 70000 for the uint16 sublayer weight.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always returns at least one field, so fields[0] exists even for an empty line. Two tabs in a row
// give an empty field between them, and a trailing tab gives an empty last field.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// A dash stands for no provider key; parse_optional_guid reads it back.
std::string optional_guid_text(const std::optional<Guid>& guid) { return guid ? to_string(*guid) : "-"; }

// The outer optional is the parse result and the inner one is the key, so a dash yields a present
// but empty value and bad text yields nothing.
std::optional<std::optional<Guid>> parse_optional_guid(std::string_view text) {
  if (text == "-") return std::optional<Guid>();
  auto guid = parse_guid(text);
  if (!guid) return std::nullopt;
  return std::optional<Guid>(*guid);
}

void append_condition(std::string& out, const WfpCondition& condition) {
  if (auto* r = std::get_if<WfpRemoteRangeV4>(&condition)) {
    // V4 bounds are written in decimal: low 10 and high 20 give v4:10-20.
    out += "v4:" + std::to_string(r->low) + "-" + std::to_string(r->high);
  } else if (auto* r6 = std::get_if<WfpRemoteRangeV6>(&condition)) {
    // V6 bounds are written as 32 hex digits each, joined by a dash.
    out += "v6:";
    append_hex(out, r6->low);
    out += '-';
    append_hex(out, r6->high);
  } else {
    out += "app:";
    append_hex(out, std::get<WfpAppIdEquals>(condition).app_id);
  }
}

std::optional<WfpCondition> parse_condition(std::string_view text) {
  // The first dash splits low from high; neither decimal nor hex digits contain a dash.
  auto dash = text.find('-');
  if (text.starts_with("v4:") && dash != std::string_view::npos) {
    auto low = parse_number<std::uint32_t>(text.substr(3, dash - 3));
    auto high = parse_number<std::uint32_t>(text.substr(dash + 1));
    if (!low || !high) return std::nullopt;
    return WfpRemoteRangeV4{*low, *high};
  }
  if (text.starts_with("v6:") && dash != std::string_view::npos) {
    auto low = unhex(text.substr(3, dash - 3));
    auto high = unhex(text.substr(dash + 1));
    // Anything but exactly 16 bytes per bound is refused, so the copies below fill the arrays
    // exactly.
    if (!low || !high || low->size() != 16 || high->size() != 16) return std::nullopt;
    WfpRemoteRangeV6 range;
    std::copy(low->begin(), low->end(), range.low.begin());
    std::copy(high->begin(), high->end(), range.high.begin());
    return range;
  }
  if (text.starts_with("app:")) {
    auto blob = unhex(text.substr(4));
    // An empty application id is refused here as well as by filter_fault.
    if (!blob || blob->empty()) return std::nullopt;
    return WfpAppIdEquals{std::move(*blob)};
  }
  return std::nullopt;
}

std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  // Each byte is widened as unsigned first, so bytes above 127 mix the same whether char is signed
  // or not.
  for (char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
  return h;
}

// One line of the snapshot or of a block, applied to `objects`. False when it does not parse,
// or names a filter the engine would refuse.
bool apply_line(std::string_view line, StoredObjects& objects, bool in_block, FilterShapes& shapes) {
  // split_tabs never returns an empty vector, so fields[0] is always safe to read.
  auto fields = split_tabs(line);
  if (fields[0] == "next-filter-id" && fields.size() == 2) {
    auto value = parse_number<std::uint64_t>(fields[1]);
    if (!value) return false;
    // max keeps the counter from moving back when a later line carries a lower value.
    objects.next_filter_id = std::max(objects.next_filter_id, *value);
  } else if (fields[0] == "provider" && fields.size() == 4) {
    auto key = parse_guid(fields[1]);
    auto name = unescape(fields[2]);
    auto description = unescape(fields[3]);
    if (!key || !name || !description) return false;
    // A later line for the same key replaces the earlier one.
    objects.providers[*key] = WfpProvider{*key, *name, *description, true};
  } else if (fields[0] == "sublayer" && fields.size() == 6) {
    auto key = parse_guid(fields[1]);
    auto provider = parse_optional_guid(fields[2]);
    auto weight = parse_number<std::uint16_t>(fields[3]);
    auto name = unescape(fields[4]);
    auto description = unescape(fields[5]);
    if (!key || !provider || !weight || !name || !description) return false;
    // The weight must fit 16 bits.
    objects.sublayers[*key] = WfpSublayer{*key, *name, *description, true, *provider, *weight};
  } else if (fields[0] == "filter" && fields.size() >= 9) {
    auto id = parse_number<std::uint64_t>(fields[1]);
    auto layer = parse_guid(fields[2]);
    auto sublayer = parse_guid(fields[3]);
    auto provider = parse_optional_guid(fields[4]);
    auto weight = parse_number<std::uint64_t>(fields[5]);
    auto action = parse_number<std::uint32_t>(fields[6]);
    auto name = unescape(fields[7]);
    auto description = unescape(fields[8]);
    // Fields 1 to 8 are fixed and every field from 9 on is a condition, so a filter may have no
    // conditions.
    if (!id || !layer || !sublayer || !provider || !weight || !action || !name || !description) return false;
    // Filters read back are always persistent; FilterLines::append does not write that flag.
    WfpFilter f{*layer, *sublayer, *provider, *name, *description, *weight, true, *action, {}};
    for (std::size_t i = 9; i < fields.size(); ++i) {
      auto condition = parse_condition(fields[i]);
      if (!condition) return false;
      f.conditions.push_back(std::move(*condition));
    }
    // What the engine would have refused never came from it: one flipped digit (a range's
    // bounds swapped) is damage, not a filter.
    if (filter_fault(f) != wfp_code::ok) return false;
    // Stored filters get dynamic owner 0, and an id seen again replaces its earlier filter.
    objects.filters[*id] = shapes.make(f, 0);
  } else if (in_block && fields[0] == "del" && fields.size() == 3) {
    auto first = parse_number<std::uint64_t>(fields[1]);
    auto count = parse_number<std::uint64_t>(fields[2]);
    // A count of 0, or a first plus count that wraps past 64 bits, is refused. The erase removes
    // ids first through first+count-1: del 100 3 removes 100, 101 and 102.
    if (!first || !count || *count == 0 || *first + *count < *first) return false;
    // Filters another process deleted already are simply not there.
    objects.filters.erase(objects.filters.lower_bound(*first), objects.filters.lower_bound(*first + *count));
  } else if (in_block && fields[0] == "delprovider" && fields.size() == 2) {
    auto key = parse_guid(fields[1]);
    if (!key) return false;
    objects.providers.erase(*key);
  } else if (in_block && fields[0] == "delsublayer" && fields.size() == 2) {
    auto key = parse_guid(fields[1]);
    if (!key) return false;
    objects.sublayers.erase(*key);
  } else {
    // Unknown tags, wrong field counts and deletions outside a block all fail.
    return false;
  }
  return true;
}

// Calls `visit` with each line of `text` (which ends in a line feed, or is empty); false when a
// line is missing its line feed or `visit` refuses one.
template <class Visit>
bool each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A last line without its line feed is a cut write, not a line.
    if (end == std::string_view::npos) return false;
    if (!visit(text.substr(0, end))) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

// A block kept for replay: its stamp, which withdrawals match on, and a view of its lines into the
// parsed text, which must outlive the block.
struct Block {
  std::uint64_t stamp = 0;
  std::string_view lines;
};

// The place of the next journal entry at or after `from`, at the start of a line. Line by line:
// each line is looked at once, however far the next entry lies.
std::size_t next_entry(std::string_view journal, std::size_t from) {
  std::size_t at = from;
  while (at < journal.size()) {
    // Tags count only at the start of a line, and position 0 is one.
    if (at == 0 || journal[at - 1] == '\n') {
      const std::string_view rest = journal.substr(at);
      if (rest.starts_with(BLOCK_TAG) || rest.starts_with(WITHDRAW_TAG)) return at;
    }
    // Jumps to the next line, so tag-like text inside a line is never matched.
    at = journal.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<ParsedStore> parse_store(std::string_view text, FilterShapes& shapes) {
  ParsedStore out;
  // The snapshot: the magic line, then objects up to the empty line that starts the journal.
  std::size_t pos = text.find('\n');
  // The first line must be exactly the magic.
  if (pos == std::string_view::npos || text.substr(0, pos) != STORE_MAGIC) return std::nullopt;
  ++pos;
  // The snapshot ends at the first empty line, or at the end of the text when there is no journal.
  while (pos < text.size() && text[pos] != '\n') {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    if (!apply_line(text.substr(pos, end - pos), out.objects, false, shapes)) return std::nullopt;
    pos = end + 1;
  }
  // pos now sits on the line feed of the empty line, so the journal starts with it and the first
  // header after it lies at a line start.
  out.snapshot_bytes = pos;
  out.journal_bytes = text.size() - pos;

  // The journal: blocks, and withdrawals of earlier blocks. Whatever lies between two entries
  // (the rest of a block a kill cut short) is passed over.
  std::string_view journal = text.substr(pos);
  std::vector<Block> blocks;
  for (std::size_t at = next_entry(journal, 0); at != std::string_view::npos;) {
    std::size_t header_end = journal.find('\n', at);
    // A header without its line feed is a cut write, and nothing after it can be read.
    if (header_end == std::string_view::npos) break;
    auto fields = split_tabs(journal.substr(at, header_end - at));
    std::size_t resume = header_end + 1;
    if (fields[0] == "withdraw" && fields.size() == 2) {
      // A withdrawal removes every block with that stamp read so far; blocks later in the file are
      // kept, and an unreadable stamp withdraws nothing.
      if (auto stamp = parse_number<std::uint64_t>(fields[1]))
        std::erase_if(blocks, [&](const Block& b) { return b.stamp == *stamp; });
    } else if (fields[0] == "block" && fields.size() == 4) {
      auto stamp = parse_number<std::uint64_t>(fields[1]);
      auto length = parse_number<std::size_t>(fields[2]);
      auto sum = parse_number<std::uint64_t>(fields[3], 16);
      // The length must fit in what follows the header; otherwise the block is skipped and the
      // scan resumes after its header.
      if (stamp && length && sum && *length <= journal.size() - resume) {
        std::string_view lines = journal.substr(resume, *length);
        // Cut short, the block's length reaches into the next entry; whole, it holds none.
        const bool whole = (lines.empty() || lines.back() == '\n') && next_entry(lines, 0) == std::string_view::npos;
        // A checksum mismatch on a whole block fails the entire parse instead of skipping that
        // block.
        if (whole && checksum(lines) != *sum) return std::nullopt;  // a whole block, changed since
        if (whole) {
          blocks.push_back(Block{*stamp, lines});
          // Resuming after a whole block keeps its lines out of the entry scan; for a skipped
          // block the scan continues right after its header.
          resume += *length;
        }
      }
    }
    at = next_entry(journal, resume);
  }
  // Blocks are applied only after the whole journal is scanned, so a withdrawal later in the file
  // still removes its block. They are applied in file order, so a later deletion sees the filters
  // of earlier blocks.
  for (const Block& block : blocks)
    if (!each_line(block.lines, [&](std::string_view line) { return apply_line(line, out.objects, true, shapes); }))
      return std::nullopt;  // whole and checked, yet not ours
  return out;
}

// The empty line that ends the snapshot comes from the leading line feed of each journal entry,
// not from here.
void append_store_header(std::string& out, std::uint64_t next_filter_id) {
  out += STORE_MAGIC;
  out += "\nnext-filter-id\t" + std::to_string(next_filter_id) + "\n";
}

void append_provider_line(std::string& out, const WfpProvider& provider) {
  out += "provider\t" + to_string(provider.key) + "\t" + escape(provider.display_name) + "\t" +
         escape(provider.description) + "\n";
}

void append_sublayer_line(std::string& out, const WfpSublayer& s) {
  out += "sublayer\t" + to_string(s.key) + "\t" + optional_guid_text(s.provider_key) + "\t" +
         std::to_string(s.weight) + "\t" + escape(s.display_name) + "\t" + escape(s.description) + "\n";
}

void FilterLines::append(std::string& out, std::uint64_t id, const CompactFilter& compact) {
  const FilterShape& f = compact.shape();
  // The shape's fields are formatted once and reused while consecutive filters share a shape,
  // keyed by the shape's address.
  if (&f != shape_) {
    shape_ = &f;
    // The field order matches apply_line: layer, sublayer, provider, weight, action, name,
    // description; the persistent flag is not written.
    fields_ = "\t" + to_string(f.layer) + "\t" + to_string(f.sublayer) + "\t" + optional_guid_text(f.provider_key) +
              "\t" + std::to_string(f.weight) + "\t" + std::to_string(f.action) + "\t" + escape(f.display_name) +
              "\t" + escape(f.description);
  }
  out += "filter\t";
  out += std::to_string(id);
  out += fields_;
  // Conditions are rebuilt with the filter's own range in its slot.
  compact.visit_conditions([&](const WfpCondition& condition) {
    out += '\t';
    append_condition(out, condition);
  });
  out += '\n';
}

void append_filter_deletion(std::string& out, std::uint64_t first, std::uint64_t count) {
  // On replay this deletes ids first through first+count-1.
  out += "del\t" + std::to_string(first) + "\t" + std::to_string(count) + "\n";
}

void append_provider_deletion(std::string& out, const Guid& key) { out += "delprovider\t" + to_string(key) + "\n"; }

void append_sublayer_deletion(std::string& out, const Guid& key) { out += "delsublayer\t" + to_string(key) + "\n"; }

// The checksum and length cover only the lines, not the header. The lines must be empty or end in
// a line feed, or parse_store will not count the block as whole.
std::string journal_block(std::uint64_t stamp, std::string_view lines) {
  char sum[17];
  // Sixteen hex digits fit any 64-bit value, so the buffer needs no terminator; std::string(sum,
  // end) copies only the digits.
  auto end = std::to_chars(sum, sum + 16, checksum(lines), 16).ptr;
  std::string out;
  out.reserve(lines.size() + 64);
  // The empty line first: a block a kill cut short never runs into the next one's header.
  out += "\nblock\t" + std::to_string(stamp) + "\t" + std::to_string(lines.size()) + "\t" + std::string(sum, end) +
         "\n";
  out += lines;
  return out;
}

// A withdrawal also starts with a line feed, so it lands at a line start even after a cut block.
std::string journal_withdrawal(std::uint64_t stamp) { return "\nwithdraw\t" + std::to_string(stamp) + "\n"; }

}  // namespace hm
