// The session folder: "quorlix-session-<pid>-<n>" (mode 0700) inside the
// caller's directory, opened once and reached only through that handle.
//
// The caller's directory is resolved to an absolute path once, when the
// folder is made, so a later chdir changes nothing. A directory that other
// users may write and that lacks the sticky bit is refused: anyone could
// rename the folder there. Every file of the folder is created, opened and
// unlinked relative to the folder's descriptor without following symlinks,
// and the folder's absolute path is anchored to that descriptor
// (parquet/folders.h), so that scans reading a table by its path are led to
// the same folder even if its name is later swapped for something else.
//
// While a folder lives its descriptor holds an exclusive flock. Making a
// new folder first removes the stale ones beside it: folders of this user
// named "quorlix-session-<pid>-<n>" whose lock is free and whose process is
// gone. Removal (of a stale folder, or of one's own when it ends) unlinks
// only the files the engine names ("table-<n>.parquet", "reader-<n>.parquet")
// and then removes the folder if that left it empty; anything else put
// there stays, and the folder with it.
//
// A folder belongs to the process that made it: in a forked child its
// destructor touches no file (the child's copy of the descriptor keeps the
// parent's lock held until the child ends, which only delays a removal).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "parquet/folders.h"
#include "session.h"

namespace quorlix::session {

class Folder {
 public:
  // Resolves `directory`, removes stale folders beside the new one, then
  // makes, opens and locks the new folder.
  static Expected<std::unique_ptr<Folder>> create(const std::string& directory);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder's absolute path, as it was made.
  const std::string& path() const { return path_; }
  // The folder's descriptor, for openat/unlinkat.
  int fd() const { return fd_; }
  // True in the process that made the folder.
  bool owned_here() const;

  // The folder's entry for `path` ("<folder path>/<name>"), or nothing when
  // `path` names anything else.
  std::optional<std::string_view> entry(std::string_view path) const;
  // Unlinks `name` in the folder; a name already gone counts as removed.
  // The error is the OS text followed by the file's path.
  Done unlink(std::string_view name) const;

 private:
  Folder(std::string path, std::string name, int parent_fd, int fd);

  std::string path_;
  std::string name_;
  int parent_fd_;
  int fd_;
  pid_t owner_;
  std::optional<parquet::FolderAnchor> anchor_;  // dropped before the descriptors close
};

// True for the names of the files the engine makes in a session folder:
// "table-<n>.parquet" and "reader-<n>.parquet".
bool is_engine_file(std::string_view name);

// Removes every stale session folder in the directory open as `parent_fd`
// (see above); failures leave the folder in question where it is. Returns
// how many were removed.
size_t remove_stale_folders(int parent_fd);

}  // namespace quorlix::session
