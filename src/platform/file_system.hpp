#pragma once
// The file-system reads that folder rules need: is a path a directory, is anything there at
// all, and what does one directory hold. Entries come classified, so the callers never learn how links or program
// files are told apart on this system.
#include <functional>
#include <string>
#include <string_view>

namespace hm {

enum class DirEntryKind {
  Directory,    // a real sub-folder on the same volume
  Link,         // a link, junction or mounted folder: never entered or listed
  ProgramFile,  // a file the system would run as a program
  OtherFile,
};

struct DirEntry {
  std::string_view name;  // bytes as the file system gives them
  DirEntryKind kind;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when the path names a directory, links followed; every error counts as false.
  virtual bool is_directory(std::string_view path) const = 0;

  // Calls `visit` for every entry of the folder except "." and "..", in the order the file
  // system lists them, until `visit` returns false. Returns false when the folder cannot be
  // opened; a read error part-way ends the listing quietly.
  virtual bool list_directory(std::string_view folder,
                              const std::function<bool(const DirEntry&)>& visit) const = 0;

  // True only when the system says nothing is at the path (links followed): a path that cannot
  // be checked (no access, a device that does not answer) is never taken for gone.
  virtual bool is_missing(std::string_view path) const = 0;

  // The path of the entry `name` inside `folder`, in this system's path form.
  virtual std::string child_path(std::string_view folder, std::string_view name) const = 0;
};

}  // namespace hm
