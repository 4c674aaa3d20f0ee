/*
 * Edits the block-app dialog's exception lists and turns them into one watch entry. Each add
 * clears its input field whether or not the value was taken, and refuses values already listed. On
 * confirm, the exceptions become the policy, the path decides between a folder entry and an
 * executable entry, and the entry is written with the current time before an apply is requested.
 */
#include "app/block_app_dialog.hpp"

#include <algorithm>

#include "app/app_lists.hpp"
#include "app/asn_rules.hpp"
#include "config/path_match.hpp"
#include "core/text.hpp"
#include "core/white_space.hpp"
#include "watch/watch_engine.hpp"

namespace hm {

void add_exception_country(BlockAppDialog& dialog) {
  // Example: " de " becomes "DE". The length test below counts bytes, not characters.
  const std::string code = ascii_upper(trim_white_space(dialog.country_input));
  dialog.country_input.clear();
  if (code.size() != 2 || std::ranges::find(dialog.exception_countries, code) != dialog.exception_countries.end())
    return;
  dialog.exception_countries.push_back(code);
}

void add_exception_asn(BlockAppDialog& dialog) {
  const std::optional<std::uint32_t> asn = parse_as_number(dialog.asn_input);
  dialog.asn_input.clear();
  if (!asn || std::ranges::find(dialog.exception_asns, *asn) != dialog.exception_asns.end()) return;
  dialog.exception_asns.push_back(*asn);
}

void remove_exception_country(BlockAppDialog& dialog, const std::string& code) {
  std::erase(dialog.exception_countries, code);
}

void remove_exception_asn(BlockAppDialog& dialog, std::uint32_t asn) { std::erase(dialog.exception_asns, asn); }

WatchPolicy block_app_policy(const BlockAppDialog& dialog) {
  // Empty exception lists mean no destination is allowed, so the policy blocks everything.
  if (dialog.exception_countries.empty() && dialog.exception_asns.empty()) return WatchPolicy::block_all();
  return WatchPolicy::allow_only(dialog.exception_countries, dialog.exception_asns);
}

void confirm_block_app(FirewallApp& app, const BlockAppDialog& dialog) {
  // The kind passed is Exe, so only the path itself (a trailing slash or a directory on disk) can
  // turn the entry into a folder rule.
  const AppRuleKind kind =
      rule_names_folder(AppRuleKind::Exe, dialog.exe_path, *app.platform.fs) ? AppRuleKind::Folder : AppRuleKind::Exe;
  const UtcTime now = app.platform.utc_clock();
  update_blocklist(*app.settings, [&](Blocklist& rules) {
    add_watch_entry(rules, dialog.exe_path, kind, block_app_policy(dialog), now);
  });
  request_apply(app);
}

}  // namespace hm
