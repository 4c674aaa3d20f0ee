#include "app/desktop_open.hpp"

#include <system_error>

#include <fmt/format.h>

namespace hm {

namespace {

// Says a failure of the opener in the status line, in the words of the action it was for: at
// once when it did not start, in a later frame when it tells so after running.
void start_opener(FirewallApp& app, std::string_view action,
                  const std::function<std::expected<void, std::string>(OpenFailed)>& open) {
  const auto failure = [action = std::string(action)](std::string_view why) {
    return fmt::format("{} failed: {}", action, why);
  };
  auto started = open([failure, sender = app.open_failures.sender](std::string why) mutable {
    sender.send(failure(why));
  });
  if (!started) app.status_line = failure(started.error());
}

}  // namespace

void open_data_folder(FirewallApp& app) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(app.platform.data_dir, error).lexically_normal();
  if (error) {
    app.status_line = fmt::format("Open data folder failed: {}", error.message());
    return;
  }
  // "." becomes "/current/folder/" above; the file manager is given the plain folder path.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  start_opener(app, "Open data folder",
               [&](OpenFailed failed) { return open_folder(*app.platform.launcher, folder, std::move(failed)); });
}

void open_link(FirewallApp& app, const std::string& url) {
  start_opener(app, "Open link",
               [&](OpenFailed failed) { return open_url(*app.platform.launcher, url, std::move(failed)); });
}

void take_open_failures(FirewallApp& app) {
  while (std::optional<std::string> failure = app.open_failures.receiver.try_recv())
    app.status_line = std::move(*failure);
}

}  // namespace hm
