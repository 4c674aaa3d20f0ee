/*
 * Follows a set of absolute file paths by watching their folders with inotify, and reports on its
 * own thread which followed paths may now name a different file. paths_ maps each path to a watch
 * descriptor, and watches_ maps each descriptor to the paths it serves. A path is listed by file
 * name when the watched folder is its own, or as waiting when the folder is a nearer existing
 * ancestor. place and unplace keep both maps in step under mutex_, whether called from add, remove
 * and follow on the caller's thread or from run. When a folder goes, a waited-for ancestor changes
 * or the queue overflows, run re-places the affected paths before reporting them.
 */
#include "platform/linux/path_follower.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/linux/errno_text.hpp"

namespace hm {

namespace {

// What can change the file a name in a folder stands for, and the folder itself going.
constexpr std::uint32_t FOLDER_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::expected<std::unique_ptr<PathFollower>, std::string> PathFollower::open(
    std::function<void(const std::vector<std::string>&)> changed, std::size_t max_watches) {
  // The descriptor is non-blocking so that run's inner read loop ends once the queue is drained.
  int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return std::unexpected("inotify: " + errno_text(errno));
  int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    // errno is saved first because close may overwrite it.
    int error = errno;
    close(inotify);
    return std::unexpected("eventfd: " + errno_text(error));
  }
  try {
    // The constructor starts the thread; if that throws system_error, both descriptors are closed
    // here.
    return std::unique_ptr<PathFollower>(new PathFollower(inotify, wake, std::move(changed), max_watches));
  } catch (const std::system_error& e) {
    close(wake);
    close(inotify);
    return std::unexpected(std::string("path follower thread: ") + e.what());
  }
}

// thread_ is declared last, so run starts only after the maps, the mutex and the bound exist.
PathFollower::PathFollower(int inotify, int wake, std::function<void(const std::vector<std::string>&)> changed,
                           std::size_t max_watches)
    : inotify_(inotify),
      wake_(wake),
      changed_(std::move(changed)),
      max_watches_(max_watches),
      thread_([this] { run(); }) {}

PathFollower::~PathFollower() {
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  close(wake_);
  close(inotify_);
}

bool PathFollower::add(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A followed path is not placed again, so it never appears twice in its watch's lists.
  return paths_.contains(path) || place(path);
}

void PathFollower::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  unplace(path);
}

void PathFollower::follow(const std::set<std::string>& paths) {
  std::lock_guard lock(mutex_);
  // The gone paths are collected before any is unplaced, because unplace erases from paths_ and
  // would break this loop. A false result from place means the path is simply not followed.
  std::vector<std::string> gone;
  for (const auto& [path, wd] : paths_)
    if (!paths.contains(path)) gone.push_back(path);
  for (const std::string& path : gone) unplace(path);
  for (const std::string& path : paths)
    if (!paths_.contains(path)) place(path);
}

std::size_t PathFollower::watches() {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

bool PathFollower::place(const std::string& path) {
  const std::filesystem::path file(path);
  // The folder, or the nearest parent there is, which tells when the folder comes.
  std::filesystem::path folder = file.parent_path();
  bool own_folder = true;
  int wd = -1;
  // The loop climbs until a watch succeeds. For /a/b/c/f with /a/b missing, /a/b/c and /a/b fail
  // and /a succeeds, so own_folder is false and f waits on /a. The climb stops at the root or at
  // an empty path.
  while (true) {
    wd = inotify_add_watch(inotify_, folder.c_str(), FOLDER_EVENTS);
    if (wd >= 0 || folder == folder.root_path() || folder.empty()) break;
    folder = folder.parent_path();
    own_folder = false;
  }
  // Adding a watch on a folder watched already gives its descriptor again: only a new one counts.
  if (wd >= 0 && !watches_.contains(wd) && watches_.size() >= max_watches_) {
    inotify_rm_watch(inotify_, wd);
    wd = -1;
  }
  if (wd < 0) return false;
  paths_[path] = wd;
  Watch& watch = watches_[wd];
  watch.folder = folder.string();
  // Paths are keyed by file name so run can match event->name against them.
  if (own_folder) watch.by_name[file.filename().string()].push_back(path);
  else watch.waiting.push_back(path);
  return true;
}

void PathFollower::unplace(const std::string& path) {
  auto found = paths_.find(path);
  if (found == paths_.end()) return;
  const int wd = found->second;
  paths_.erase(found);
  auto watch = watches_.find(wd);
  if (watch == watches_.end()) return;
  Watch& w = watch->second;
  const std::string name = std::filesystem::path(path).filename().string();
  if (auto named = w.by_name.find(name); named != w.by_name.end()) {
    std::erase(named->second, path);
    if (named->second.empty()) w.by_name.erase(named);
  }
  std::erase(w.waiting, path);
  // The inotify watch is dropped only when no path is left on it, by name or waiting.
  if (w.by_name.empty() && w.waiting.empty()) {
    inotify_rm_watch(inotify_, wd);
    watches_.erase(watch);
  }
}

void PathFollower::place_again(const std::vector<std::string>& paths) {
  // Every path is unplaced first, so a watch held only by these paths is dropped before the new
  // placement. That placement may land on a deeper folder that now exists, or fail at the bound.
  for (const std::string& path : paths) unplace(path);
  for (const std::string& path : paths) place(path);
}

void PathFollower::run() {
  // The alignment keeps each inotify_event cast on a properly aligned address.
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    std::set<std::string> touched;
    std::set<std::string> replace;
    bool overflow = false;
    // Reads repeat until the non-blocking read returns nothing. The mutex is held per buffer, so
    // add and remove can run in between.
    while (true) {
      ssize_t got = read(inotify_, buffer, sizeof buffer);
      if (got <= 0) break;
      std::lock_guard lock(mutex_);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Each record is the header plus len bytes of name, so the offset advances before any
        // continue.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto watch = watches_.find(event->wd);
        if (watch == watches_.end()) continue;
        // The folder itself went or moved, or a parent that a missing folder waits on changed:
        // every path it stands for is looked at again, and their watches placed anew.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) || !watch->second.waiting.empty()) {
          for (const auto& [name, paths] : watch->second.by_name) replace.insert(paths.begin(), paths.end());
          replace.insert(watch->second.waiting.begin(), watch->second.waiting.end());
          continue;
        }
        // Events without a name concern the folder itself and match no file.
        if (event->len == 0) continue;
        auto named = watch->second.by_name.find(event->name);
        if (named != watch->second.by_name.end()) touched.insert(named->second.begin(), named->second.end());
      }
    }
    // Replaced paths are also reported as touched, since the file they name may have changed while
    // their folder was gone.
    if (overflow || !replace.empty()) {
      std::lock_guard lock(mutex_);
      if (overflow) {
        replace.clear();
        // After an overflow the events were lost, so every followed path is re-placed and
        // reported.
        for (const auto& [path, wd] : paths_) replace.insert(path);
      }
      place_again(std::vector<std::string>(replace.begin(), replace.end()));
      touched.insert(replace.begin(), replace.end());
    }
    // The callback runs with the mutex released, so it may call add, remove or follow.
    if (!touched.empty()) changed_(std::vector<std::string>(touched.begin(), touched.end()));
  }
}

}  // namespace hm
