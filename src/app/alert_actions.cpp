/*
 * Turns the clicks on alert cards into changes to the alert engine and the blocklist. Each action
 * looks up the engine's alert by id while holding the engine's mutex and works on a copy of it.
 * The three block actions add a rule inside that same mutex, then record the alert's status and
 * save the baseline. Once any alert action has run, the alert blocks and a full rule set go to the
 * worker.
 */
#include "app/alert_actions.hpp"

#include <algorithm>
#include <functional>

#include "app/app_lists.hpp"
#include "app/not_filtering.hpp"
#include "app/rule_actions.hpp"
#include "app/timed_work.hpp"

namespace hm {

namespace {

// How many characters, counted as UTF-8 lead bytes, shortened_org keeps before the ellipsis.
constexpr std::size_t ORG_SHOWN_CHARS = 24;

// Bytes of the form 10xxxxxx continue a UTF-8 character, so they never count as characters of
// their own.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Returns a copy, so the alert handed to an action stays valid whatever the action does to the
// engine's list.
std::optional<Alert> find_alert(const AlertEngine& engine, std::uint64_t id) {
  auto found = std::ranges::find(engine.alerts.alerts, id, &Alert::id);
  if (found == engine.alerts.alerts.end()) return std::nullopt;
  return *found;
}

// An action on the engine's alert of that id, under the engine's mutex.
void act_on_alert(FirewallApp& app, std::uint64_t id, const std::function<void(AlertEngine&, const Alert&)>& action) {
  auto engine = app.alert_engine->lock();
  if (std::optional<Alert> alert = find_alert(*engine, id)) action(*engine, *alert);
}

// A rule taken from the alert, when the alert has what the rule needs: the rule set changed
// (and saved) under the store's write lock, taken inside the engine's mutex, then the alert's
// status recorded.
void block_from_alert(FirewallApp& app, std::uint64_t id, AlertStatus status,
                      const std::function<bool(const Alert&)>& has_target,
                      const std::function<void(Blocklist&, const Alert&)>& add_rule) {
  act_on_alert(app, id, [&](AlertEngine& engine, const Alert& alert) {
    // An alert without the country or AS number its rule needs is left alone: no rule, no status
    // change, no save.
    if (!has_target(alert)) return;
    update_blocklist(*app.settings, [&](Blocklist& rules) { add_rule(rules, alert); });
    set_alert_status(engine, alert.id, status);
    save_baseline(engine);
  });
}

template <typename T>
void append_unless_present(std::vector<T>& list, const T& value) {
  // Keeps the list free of repeats when several alerts block the same country or AS number.
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

}  // namespace

std::string_view alert_status_word(AlertStatus status) {
  switch (status) {
    case AlertStatus::Open: return "notified";
    case AlertStatus::Blocked: return "blocked";
    case AlertStatus::AllowedOnce: return "allowed once";
    case AlertStatus::AddedToBaseline: return "baselined";
    case AlertStatus::AppBlocked: return "app blocked";
    case AlertStatus::CountryBlocked: return "country blocked";
    case AlertStatus::AsnBlocked: return "asn blocked";
  }
  // Reached only for a value outside the listed enumerators; the card then shows an empty word.
  return "";
}

std::string alert_status_text(AlertStatus status, bool nothing_filtered) {
  // Only the four block statuses can take the nothing-filtered note; Open, AllowedOnce and
  // AddedToBaseline never do.
  const bool tells_of_block = status == AlertStatus::Blocked || status == AlertStatus::AppBlocked ||
                              status == AlertStatus::CountryBlocked || status == AlertStatus::AsnBlocked;
  return block_text(alert_status_word(status), nothing_filtered && tells_of_block);
}

std::string shortened_org(std::string_view org) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < org.size(); ++i) {
    if (is_continuation_byte(org[i])) continue;
    // The cut falls just before the 25th lead byte, so no multi-byte character is split: a
    // 30-character name keeps characters 1 to 24 plus "…", while a name of exactly 24 ends the
    // loop and comes back whole.
    if (chars == ORG_SHOWN_CHARS) return std::string(org.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(org);
}

void carry_out_alert_actions(FirewallApp& app, const AlertActionRequests& requests) {
  if (requests.allow_once_id) act_on_alert(app, *requests.allow_once_id, allow_once_alert);
  if (requests.add_to_baseline_id) act_on_alert(app, *requests.add_to_baseline_id, add_alert_to_baseline);
  if (requests.block_app_id)
    block_from_alert(
        app, *requests.block_app_id, AlertStatus::AppBlocked, [](const Alert&) { return true; },
        [](Blocklist& rules, const Alert& alert) {
          // The path is compared exactly, so a path that differs only in letter case adds a second
          // entry.
          if (std::ranges::find(rules.blocked_apps, alert.exe_path, &AppBlock::exe_path) == rules.blocked_apps.end())
            rules.blocked_apps.push_back(AppBlock{alert.exe_path, {}, {}, AppRuleKind::Exe});
        });
  if (requests.block_country_id)
    block_from_alert(
        app, *requests.block_country_id, AlertStatus::CountryBlocked,
        [](const Alert& alert) { return alert.country.has_value(); },
        [](Blocklist& rules, const Alert& alert) { append_unless_present(rules.countries, *alert.country); });
  if (requests.block_asn_id)
    block_from_alert(
        app, *requests.block_asn_id, AlertStatus::AsnBlocked, [](const Alert& alert) { return alert.asn.has_value(); },
        [](Blocklist& rules, const Alert& alert) { append_unless_present(rules.asns, *alert.asn); });
  // Only whether a request came is checked, so blocks and rules are sent even when the id was gone
  // or the alert lacked a target.
  if (requests.allow_once_id || requests.add_to_baseline_id || requests.block_app_id || requests.block_country_id ||
      requests.block_asn_id) {
    send_alert_blocks(app);
    request_apply(app);
  }
  if (requests.watch_exe_path) watch_executable(app, *requests.watch_exe_path);
}

}  // namespace hm
