#pragma once
// The text of the stand-in engine's store file: a snapshot of the persistent objects (one object
// per line, fields separated by tabs), then a journal of changes, each change a block of the same
// lines that carries its length and checksum. A commit appends one block, so a store of
// hundreds of thousands of filters is not written whole for a change of a few; a snapshot
// replaces the whole file now and then. A block cut short by a kill, or one that a later line
// withdraws, counts for nothing, so the file always reads as a committed state.
//
//   harrowmark-wfp-store 1
//   next-filter-id  N
//   provider  {key}  name  description
//   sublayer  {key}  {provider}|-  weight  name  description
//   filter  id  {layer}  {sublayer}  {provider}|-  weight  action  name  description  condition...
//                                                   (v4:LOW-HIGH, v6:HEX-HEX, app:HEX)
//   <empty line>
//   block  STAMP  LENGTH  CHECKSUM                  then LENGTH bytes of lines:
//     filter ... | provider ... | sublayer ... | next-filter-id N
//     del  FIRST  COUNT | delprovider  {key} | delsublayer  {key}
//   <empty line>
//   withdraw  STAMP                                 (the block of STAMP counts for nothing)
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wfp_engine.hpp"
#include "platform/wfp_filter_store.hpp"

namespace hm {

inline constexpr std::string_view STORE_MAGIC = "harrowmark-wfp-store 1";

// The persistent objects a store file holds; the filters as an engine keeps them, in its shapes.
struct StoredObjects {
  std::uint64_t next_filter_id = 0;
  std::map<Guid, WfpProvider> providers;
  std::map<Guid, WfpSublayer> sublayers;
  std::map<std::uint64_t, CompactFilter> filters;
};

struct ParsedStore {
  StoredObjects objects;
  std::size_t snapshot_bytes = 0;  // the snapshot, up to the journal
  std::size_t journal_bytes = 0;   // everything after it
};

// Nothing when the text is damaged: a snapshot line or a whole block that does not parse, a whole
// block whose checksum does not match, or a filter the engine would refuse (`filter_fault`). A
// block that is cut short (a kill while it was written) is passed over. The filters' shapes are
// made in `shapes` (a persistent filter has no dynamic owner).
std::optional<ParsedStore> parse_store(std::string_view text, FilterShapes& shapes);

// Lines of the format, each with its line feed, appended to `out`.
void append_store_header(std::string& out, std::uint64_t next_filter_id);
void append_provider_line(std::string& out, const WfpProvider& provider);
void append_sublayer_line(std::string& out, const WfpSublayer& sublayer);
// Filter lines of many filters that share a few shapes: what a shape gives is put in text once
// per run of filters with that shape, the filter's own id and conditions for each.
class FilterLines {
 public:
  void append(std::string& out, std::uint64_t id, const CompactFilter& filter);

 private:
  const FilterShape* shape_ = nullptr;
  std::string fields_;  // from the layer to the description, each after its tab
};
void append_filter_deletion(std::string& out, std::uint64_t first, std::uint64_t count);
void append_provider_deletion(std::string& out, const Guid& key);
void append_sublayer_deletion(std::string& out, const Guid& key);

// A block of the journal holding `lines`, to be appended to the file.
std::string journal_block(std::uint64_t stamp, std::string_view lines);
// What withdraws the block of `stamp`.
std::string journal_withdrawal(std::uint64_t stamp);

}  // namespace hm
