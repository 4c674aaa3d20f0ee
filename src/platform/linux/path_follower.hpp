#pragma once
// Tells, on a thread of its own, when the file a path names may have changed: the folder of each
// followed path is watched with inotify for files created, deleted and moved in or out (a rename
// over the path, as a package upgrade does). A folder that is missing is waited for at its
// nearest existing parent.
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
  // them when the kernel's event queue overflowed).
  static std::expected<std::unique_ptr<PathFollower>, std::string> open(
      std::function<void(const std::vector<std::string>&)> changed);
  ~PathFollower();  // returns once the thread has ended
  PathFollower(const PathFollower&) = delete;
  PathFollower& operator=(const PathFollower&) = delete;

  // The absolute paths to follow from now on.
  void follow(const std::set<std::string>& paths);

 private:
  PathFollower(int inotify, int wake, std::function<void(const std::vector<std::string>&)> changed);
  void run();
  // Watches the folder of every path (or its nearest existing parent); under the mutex.
  void place_watches();

  struct Watch {
    std::string folder;
    // The followed paths whose folder this is (by file name), or that wait for it to appear.
    std::map<std::string, std::vector<std::string>> by_name;
    std::vector<std::string> waiting;
  };
  int inotify_;
  int wake_;
  std::function<void(const std::vector<std::string>&)> changed_;
  std::mutex mutex_;
  std::set<std::string> paths_;
  std::map<int, Watch> watches_;  // by watch descriptor
  std::thread thread_;
};

}  // namespace hm
