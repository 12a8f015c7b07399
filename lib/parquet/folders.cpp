/*
 * Keeps one map, shared by the whole process, from folder path to descriptor. Anchors change it
 * under the exclusive lock; open_file looks it up under the shared one, so opens run side by side
 * but wait while an anchor comes or goes.
 */
#include "parquet/folders.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace quorlix::parquet {

namespace {

struct Registry {
  std::shared_mutex mutex;
  // std::less<> lets open_file search with a string_view slice of the path, without building a
  // string.
  std::map<std::string, int, std::less<>> folders;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: opens may run during exit
  return *r;
}

}  // namespace

FolderAnchor::FolderAnchor(std::string folder, int fd) : folder_(std::move(folder)) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.folders[folder_] = fd;
}

FolderAnchor::~FolderAnchor() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.folders.erase(folder_);
}

int open_file(const std::string& path, int flags) {
  const size_t slash = path.rfind('/');
  // Files directly under the root and paths ending in a slash have no folder and name to split, so
  // they open by path.
  if (slash != std::string::npos && slash > 0 && slash + 1 < path.size()) {
    Registry& r = registry();
    std::shared_lock lock(r.mutex);
    if (!r.folders.empty()) {
      auto it = r.folders.find(std::string_view(path).substr(0, slash));
      if (it != r.folders.end()) {
        // The lock keeps the descriptor registered (and open) during the call.
        int fd;
        do {
          fd = ::openat(it->second, path.c_str() + slash + 1, flags | O_NOFOLLOW);
        } while (fd < 0 && errno == EINTR);
        return fd;
      }
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace quorlix::parquet
