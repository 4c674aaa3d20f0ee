#pragma once
// Importing a rule set from a file: reading and parsing the chosen file into the pending
// import, the two previews the import window shows, and merging or replacing (both undoable).
#include <filesystem>
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// Reads and parses the file into `pending_import`, replacing any earlier one; a read or parse
// error goes to the status line as "Import failed: {}" and changes nothing else.
void load_import_file(FirewallApp& app, const std::filesystem::path& path);

// Adds the imported countries (in ASCII upper case), AS numbers, blocked applications (or
// their missing exceptions) and allowed applications that `rules` lacks, ignoring ASCII case;
// watch entries, legacy application rules and feed switches of the file are not taken.
void merge_blocklist(Blocklist& rules, const Blocklist& imported);

ImportPreview import_preview(const Blocklist& current, const Blocklist& imported);

// The pending import's preview against the current rules: computed once per file and kept
// while the rules stay the same. Expects a pending import.
const ImportPreview& pending_import_preview(FirewallApp& app);

// The import window's answers: the rule set saved for undo, changed and saved, enforced at
// once (folder rules walked, application lists and rule set sent), and the change toast.
void merge_import(FirewallApp& app, const Blocklist& imported);
void replace_import(FirewallApp& app, Blocklist imported);

}  // namespace hm
