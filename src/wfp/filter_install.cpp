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
// filters of one application, and its id cannot change while the transaction is open. A path
// without one is reported once, not at every apply while it stays so: `reported` holds the
// paths left out before, with their status.
class AppIds {
 public:
  AppIds(WfpEngineApi& api, std::unordered_map<std::string, std::uint32_t>& reported)
      : api_(api), reported_(reported) {}

  struct Lookup {
    const std::vector<std::uint8_t>* id = nullptr;  // null when it failed
    std::uint32_t status = 0;
    bool report = false;  // true once for a path left out anew, or for another reason
  };

  Lookup get(const std::string& path) {
    auto [it, inserted] = ids_.try_emplace(path);
    Entry& entry = it->second;
    if (inserted) entry.status = api_.app_id_from_file_name(path, entry.id);
    if (entry.status == wfp_code::ok) return {&entry.id, 0, false};
    bool report = false;
    if (inserted) {
      auto [known, fresh] = reported_.try_emplace(path, entry.status);
      report = fresh || known->second != entry.status;
      known->second = entry.status;
    }
    return {nullptr, entry.status, report};
  }

  // After a whole set was looked up: a path it no longer leaves out is reported again when it
  // is left out once more.
  void forget_the_rest() {
    std::erase_if(reported_, [&](const auto& known) {
      const auto it = ids_.find(known.first);
      return it == ids_.end() || it->second.status == wfp_code::ok;
    });
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> id;
    std::uint32_t status = 0;
  };
  WfpEngineApi& api_;
  std::unordered_map<std::string, std::uint32_t>& reported_;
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

  if (std::uint32_t status = call_in_turn(engine, [&] { return api.transaction_begin(session); }))
    return std::unexpected(WfpError{WfpErrorKind::TransactionBegin, status});
  auto abort_with = [&](WfpError error) {
    api.transaction_abort(session);
    return std::unexpected(error);
  };

  // The list is made in the storage of the last apply's ids, which it needs no more: that
  // memory is in use already, where a new list of 700,000 ids would fault in page after page.
  auto listed = list_own_filter_ids(api, session, std::move(engine.last_added_ids));
  if (!listed) return abort_with(listed.error());
  InstallCounts counts;
  for (std::uint64_t id : *listed)
    if (api.filter_delete_by_id(session, id) == wfp_code::ok) ++counts.removed;

  engine.last_added_ids = std::move(*listed);
  engine.last_added_ids.clear();
  engine.last_added_ids.reserve(set.filters.size());
  AppIds app_ids(api, engine.reported_left_out);
  auto add = [&](const WfpFilter& filter) {
    std::uint64_t id = 0;
    std::uint32_t status = api.filter_add(session, filter, id);
    if (status == wfp_code::ok) engine.last_added_ids.push_back(id);
    return status;
  };
  // The filters of a run differ in their range only: the engine filter is filled in once per run
  // and only its range changes from one filter to the next.
  for (std::size_t r = 0; r < set.filters.run_count(); ++r) {
    const FilterList::Run run = set.filters.run(r);
    WfpFilter filter = to_wfp_filter(run.head, engine.persistent);
    if (run.head.app_path) {
      AppIds::Lookup app = app_ids.get(*run.head.app_path);
      if (!app.id) {
        if (app.report) append_wfp_diag(log_path, diag_app_id_left_out(*run.head.app_path, app.status));
        continue;
      }
      filter.conditions.push_back(WfpAppIdEquals{*app.id});
    }
    std::uint32_t status = wfp_code::ok;
    if (run.head.kind == FilterKind::V4Range) {
      for (const Ipv4Range& range : run.v4) {
        filter.conditions.front() = WfpRemoteRangeV4{range.first, range.last};
        if ((status = add(filter))) break;
      }
    } else if (run.head.kind == FilterKind::V6Range) {
      for (const Ipv6Range& range : run.v6) {
        filter.conditions.front() = WfpRemoteRangeV6{v6_bytes(range.first), v6_bytes(range.last)};
        if ((status = add(filter))) break;
      }
    } else {
      for (std::size_t i = 0; i < run.count && status == wfp_code::ok; ++i) status = add(filter);
    }
    if (status != wfp_code::ok) return abort_with(WfpError{WfpErrorKind::FilterAdd, status});
  }
  app_ids.forget_the_rest();

  // The new filters can drop from the moment the commit takes effect, before it returns: their
  // drops are the program's own already, or a block right after a rule change goes unlogged.
  const std::vector<std::uint64_t> fresh_ids = engine.own_filter_ids->add(engine.last_added_ids);
  // A failed commit ends the transaction without applying it; there is nothing to abort. The
  // filters in force stay, with their ids, also those this transaction had taken back: only the
  // ids the commit would have brought are the program's no longer.
  if (std::uint32_t status = api.transaction_commit(session)) {
    engine.own_filter_ids->remove(fresh_ids);
    return std::unexpected(WfpError{WfpErrorKind::TransactionCommit, status});
  }
  engine.own_filter_ids->replace(engine.last_added_ids);
  counts.added = engine.last_added_ids.size();
  return counts;
}

}  // namespace hm
