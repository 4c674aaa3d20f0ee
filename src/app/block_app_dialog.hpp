#pragma once
// The "Block app (no internet)" window's editing of its exception lists, and what confirming
// it does to the rule set.
#include <cstdint>
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// The "Add" beside the country field: the trimmed text in upper case joins the exceptions when
// it is two bytes long and not listed yet. The field is cleared in every case.
void add_exception_country(BlockAppDialog& dialog);

// The "Add" beside the AS number field: a valid number not listed yet joins the exceptions.
// The field is cleared in every case.
void add_exception_asn(BlockAppDialog& dialog);

void remove_exception_country(BlockAppDialog& dialog, const std::string& code);
void remove_exception_asn(BlockAppDialog& dialog, std::uint32_t asn);

// BlockAll without exceptions, else AllowOnly towards the exceptions in their order.
WatchPolicy block_app_policy(const BlockAppDialog& dialog);

// Adds the watch entry the dialog describes (nothing when the path is watched already, in any
// letter case), writes blocklist.json and applies the rules. A path ending in a slash or
// naming a directory becomes a folder entry.
void confirm_block_app(FirewallApp& app, const BlockAppDialog& dialog);

}  // namespace hm
