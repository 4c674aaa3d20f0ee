#include "platform/linux/zenity_file_dialogs.hpp"

#include <fmt/format.h>

namespace hm {

namespace {

// zenity's exit code when the user closes the dialog without choosing (also when it cannot
// reach the display, which it does not tell apart).
constexpr int ZENITY_CANCELLED = 1;

std::string filter_pattern(const FileTypeFilter& filter) {
  if (filter.extension.empty()) return "*";
  return "*." + filter.extension;
}

}  // namespace

std::vector<std::string> zenity_arguments(const FileDialogRequest& request) {
  std::vector<std::string> args{"--file-selection"};
  switch (request.kind) {
    case FileDialogKind::Open: break;
    case FileDialogKind::Save:
      args.push_back("--save");
      args.push_back("--confirm-overwrite");
      if (!request.default_name.empty()) args.push_back("--filename=" + request.default_name);
      break;
    case FileDialogKind::Folder: args.push_back("--directory"); break;
  }
  for (const FileTypeFilter& filter : request.filters)
    args.push_back(fmt::format("--file-filter={} | {}", filter.name, filter_pattern(filter)));
  return args;
}

ZenityFileDialogs::ZenityFileDialogs(std::shared_ptr<ProcessLauncher> launcher) : launcher_(std::move(launcher)) {}

std::expected<FileDialogAnswer, std::string> ZenityFileDialogs::show(const FileDialogRequest& request) {
  auto run = launcher_->run("zenity", zenity_arguments(request));
  if (!run) return std::unexpected("file dialog: " + run.error());
  if (run->exit_code == ZENITY_CANCELLED) return FileDialogAnswer{};
  if (run->exit_code != 0) return std::unexpected(fmt::format("file dialog: zenity returned code {}", run->exit_code));
  std::string path = std::move(run->standard_output);
  if (path.ends_with('\n')) path.pop_back();
  if (path.empty()) return FileDialogAnswer{};
  return FileDialogAnswer{std::move(path)};
}

}  // namespace hm
