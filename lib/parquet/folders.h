// Folders reached through a descriptor held open instead of their path.
//
// An engine that keeps its files in a private folder may register the
// folder's absolute path with the descriptor it opened it by. From then on
// a file named "<folder>/<name>" opens as openat(descriptor, name) without
// following a symlink in the name's place, so renaming the folder or putting
// a link where it stood cannot redirect a read. Paths of folders nobody
// registered open as they always did. Registration lasts as long as its
// FolderAnchor; the descriptor stays the registrant's and must outlive it.
#pragma once

#include <string>

namespace quorlix::parquet {

class FolderAnchor {
 public:
  // `folder`: an absolute path without a trailing slash; `fd`: a descriptor
  // of that folder.
  FolderAnchor(std::string folder, int fd);
  ~FolderAnchor();
  FolderAnchor(const FolderAnchor&) = delete;
  FolderAnchor& operator=(const FolderAnchor&) = delete;

 private:
  std::string folder_;
};

// open(2) of `path` with `flags`: through the registered descriptor (with
// O_NOFOLLOW added) when its folder is anchored, by path otherwise. The
// descriptor or -1 with errno set.
int open_file(const std::string& path, int flags);

}  // namespace quorlix::parquet
