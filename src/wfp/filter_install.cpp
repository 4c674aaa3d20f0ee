#include "wfp/filter_install.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "wfp/filter_removal.hpp"
#include "wfp/wfp_diag.hpp"

namespace hm {

namespace {

// The application id of a path, looked up once per transaction: a set may hold thousands of
// filters of one application, and its id cannot change while the transaction is open.
class AppIds {
 public:
  explicit AppIds(WfpEngineApi& api) : api_(api) {}

  struct Lookup {
    const std::vector<std::uint8_t>* id = nullptr;  // null when it failed
    std::uint32_t status = 0;
    bool first_failure = false;  // true only the first time a path fails
  };

  Lookup get(const std::string& path) {
    auto [it, inserted] = ids_.try_emplace(path);
    Entry& entry = it->second;
    if (inserted) entry.status = api_.app_id_from_file_name(path, entry.id);
    if (entry.status == wfp_code::ok) return {&entry.id, 0, false};
    return {nullptr, entry.status, inserted};
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> id;
    std::uint32_t status = 0;
  };
  WfpEngineApi& api_;
  std::unordered_map<std::string, Entry> ids_;
};

}  // namespace

std::string diag_app_id_left_out(std::string_view path, std::uint32_t status) {
  return fmt::format("[wfp] filter left out, no app id for {}: 0x{:08X}", path, status);
}

std::expected<InstallCounts, WfpError> install_filter_set(WfpEngine& engine, const FilterSet& set,
                                                          const std::filesystem::path& log_path) {
  if (auto opened = open_engine(engine); !opened) return std::unexpected(opened.error());
  WfpEngineApi& api = *engine.api;
  const WfpSessionHandle session = *engine.engine;

  if (std::uint32_t status = api.transaction_begin(session))
    return std::unexpected(WfpError{WfpErrorKind::TransactionBegin, status});
  auto abort_with = [&](WfpError error) {
    api.transaction_abort(session);
    return std::unexpected(error);
  };

  auto listed = list_own_filter_ids(api, session);
  if (!listed) return abort_with(listed.error());
  InstallCounts counts;
  for (std::uint64_t id : *listed)
    if (api.filter_delete_by_id(session, id) == wfp_code::ok) ++counts.removed;

  engine.last_added_ids.clear();
  engine.last_added_ids.reserve(set.filters.size());
  AppIds app_ids(api);
  for (const FilterSpec& spec : set.filters) {
    WfpFilter filter = to_wfp_filter(spec, engine.persistent);
    if (spec.app_path) {
      AppIds::Lookup app = app_ids.get(*spec.app_path);
      if (!app.id) {
        if (app.first_failure) append_wfp_diag(log_path, diag_app_id_left_out(*spec.app_path, app.status));
        continue;
      }
      filter.conditions.push_back(WfpAppIdEquals{*app.id});
    }
    std::uint64_t id = 0;
    if (std::uint32_t status = api.filter_add(session, filter, id))
      return abort_with(WfpError{WfpErrorKind::FilterAdd, status});
    engine.last_added_ids.push_back(id);
  }

  // The new filters can drop from the moment the commit takes effect, before it returns: their
  // drops are the program's own already, or a block right after a rule change goes unlogged.
  engine.own_filter_ids->add(engine.last_added_ids);
  // A failed commit ends the transaction without applying it; there is nothing to abort.
  if (std::uint32_t status = api.transaction_commit(session)) {
    engine.own_filter_ids->remove(engine.last_added_ids);
    return std::unexpected(WfpError{WfpErrorKind::TransactionCommit, status});
  }
  engine.own_filter_ids->replace(engine.last_added_ids);
  counts.added = engine.last_added_ids.size();
  return counts;
}

}  // namespace hm
