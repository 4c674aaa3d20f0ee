#pragma once
// Showing the data folder and opening web addresses with the desktop's own programs. They run
// aside and the window does not wait for them; a failure to start one, or one it reports once it
// has run (the desktop has no program for it), is said in the status line.
#include <string>

#include "app/firewall_app.hpp"

namespace hm {

// The data folder, by its absolute path, in the file manager; "Open data folder failed: {}".
void open_data_folder(FirewallApp& app);

// `url` in the web browser; "Open link failed: {}".
void open_link(FirewallApp& app, const std::string& url);

// The failures reported since the last frame, into the status line.
void take_open_failures(FirewallApp& app);

}  // namespace hm
