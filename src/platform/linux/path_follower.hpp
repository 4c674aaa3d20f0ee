#pragma once
// Tells, on a thread of its own, when the file a path names may have changed: the folder of each
// followed path is watched with inotify for files created, deleted and moved in or out (a rename
// over the path, as a package upgrade does). A folder that is missing is waited for at its
// nearest existing parent. The watches it holds are bounded: a path whose folder would need one
// more is not followed.
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace hm {

class PathFollower {
 public:
  // `changed` is called on the follower's thread with paths whose file may have changed (all of
  // them when the kernel's event queue overflowed). At most `max_watches` folders are watched.
  static std::expected<std::unique_ptr<PathFollower>, std::string> open(
      std::function<void(const std::vector<std::string>&)> changed, std::size_t max_watches = 8192);
  ~PathFollower();  // returns once the thread has ended
  PathFollower(const PathFollower&) = delete;
  PathFollower& operator=(const PathFollower&) = delete;

  // Follows the absolute `path` from now on; false when its folder would need a watch past the
  // bound (it is then not followed). Following a followed path again changes nothing.
  bool add(const std::string& path);
  void remove(const std::string& path);
  // Follows exactly `paths` from now on (those past the bound are not followed).
  void follow(const std::set<std::string>& paths);
  std::size_t watches();

 private:
  PathFollower(int inotify, int wake, std::function<void(const std::vector<std::string>&)> changed,
               std::size_t max_watches);
  void run();
  // Watches the folder of `path` (or its nearest existing parent); under the mutex.
  bool place(const std::string& path);
  void unplace(const std::string& path);
  // Watches the folders of `paths` anew (their folders went, moved or came); one past the bound
  // is followed no more.
  void place_again(const std::vector<std::string>& paths);

  struct Watch {
    std::string folder;
    // The followed paths whose folder this is (by file name), or that wait for it to appear.
    std::map<std::string, std::vector<std::string>> by_name;
    std::vector<std::string> waiting;
  };
  int inotify_;
  int wake_;
  std::function<void(const std::vector<std::string>&)> changed_;
  const std::size_t max_watches_;
  std::mutex mutex_;
  std::map<std::string, int> paths_;  // each followed path and its watch
  std::map<int, Watch> watches_;      // by watch descriptor
  std::thread thread_;
};

}  // namespace hm
