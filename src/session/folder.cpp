#include "session/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quorlix::session {

namespace {

constexpr std::string_view kFolderPrefix = "quorlix-session-";

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Decimal digits only, no sign, no leading "+"; the value or nothing.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The owner's process id of a folder named "quorlix-session-<pid>-<n>".
std::optional<pid_t> folder_owner(std::string_view name) {
  if (!name.starts_with(kFolderPrefix)) return std::nullopt;
  name.remove_prefix(kFolderPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = decimal(name.substr(0, dash));
  if (!pid || !decimal(name.substr(dash + 1)) || *pid == 0 || *pid > uint64_t(INT32_MAX)) return std::nullopt;
  return pid_t(*pid);
}

// Whether the process may still be running: only "no such process" counts
// as gone (a process of another user answers EPERM).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The names in the directory open as `fd` (read through a duplicate, so the
// descriptor itself stays open).
std::vector<std::string> entries(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Unlinks the engine's files in the folder open as `fd`, then removes the
// folder's entry `name` in `parent_fd` if it still is that folder (an entry
// swapped for a link or another folder is left alone; a non-empty folder
// stays).
void remove_folder(int parent_fd, int fd, const std::string& name) {
  for (const std::string& file : entries(fd)) {
    if (is_engine_file(file)) ::unlinkat(fd, file.c_str(), 0);
  }
  struct stat mine, there;
  if (::fstat(fd, &mine) != 0) return;
  if (::fstatat(parent_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(there.st_mode) || there.st_dev != mine.st_dev || there.st_ino != mine.st_ino) return;
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

bool is_engine_file(std::string_view name) {
  for (std::string_view stem : {std::string_view("table-"), std::string_view("reader-")}) {
    if (!name.starts_with(stem) || !name.ends_with(".parquet")) continue;
    const std::string_view number = name.substr(stem.size(), name.size() - stem.size() - 8);
    if (decimal(number)) return true;
  }
  return false;
}

size_t remove_stale_folders(int parent_fd) {
  size_t removed = 0;
  const uid_t me = ::geteuid();
  for (const std::string& name : entries(parent_fd)) {
    const auto owner = folder_owner(name);
    if (!owner || *owner == ::getpid() || !process_gone(*owner)) continue;
    Fd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    // A live folder's lock is held; asked again after the lock is taken, the
    // owner is still gone (a new process with the same id and counter could
    // have made the name again in between).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !process_gone(*owner)) continue;
    remove_folder(parent_fd, fd.get(), name);
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
  }
  return removed;
}

Folder::Folder(std::string path, std::string name, int parent_fd, int fd)
    : path_(std::move(path)), name_(std::move(name)), parent_fd_(parent_fd), fd_(fd), owner_(::getpid()) {
  anchor_.emplace(path_, fd_);
}

Folder::~Folder() {
  anchor_.reset();
  if (owned_here()) remove_folder(parent_fd_, fd_, name_);
  ::close(fd_);
  ::close(parent_fd_);
}

bool Folder::owned_here() const { return ::getpid() == owner_; }

Expected<std::unique_ptr<Folder>> Folder::create(const std::string& directory) {
  if (directory.empty()) return internal("directory must name an existing folder; it is empty");
  if (directory.find('\0') != std::string::npos) return internal(io_error_text(EINVAL));
  // Resolved once: the folder's path never depends on the working directory
  // again.
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return internal(io_error_text(errno) + ": " + directory);
  std::string parent(resolved);
  std::free(resolved);
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#ifdef O_PATH
  // A directory one may write but not list still takes a session folder
  // (stale folders beside it then go unseen).
  if (parent_fd.get() < 0 && errno == EACCES) parent_fd = Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#endif
  if (parent_fd.get() < 0) return internal(io_error_text(errno) + ": " + parent);
  struct stat st;
  if (::fstat(parent_fd.get(), &st) != 0) return internal(io_error_text(errno) + ": " + parent);
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
    return internal("directory is writable by other users and lacks the sticky bit: " + parent);
  }
  if (parent == "/") parent.clear();  // joined below with "/" + name

  remove_stale_folders(parent_fd.get());

  const std::string pid = std::to_string(::getpid());
  std::string name;
  for (;;) {
    const uint64_t n = NEXT.fetch_add(1, std::memory_order_seq_cst);
    name = std::string(kFolderPrefix) + pid + "-" + std::to_string(n);
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) == 0) break;
    const int e = errno;
    if (e == EEXIST) continue;
    return internal(io_error_text(e) + ": " + parent + "/" + name);
  }
  const std::string path = parent + "/" + name;
  Fd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
    return internal(io_error_text(e) + ": " + path);
  }
  // What was opened must be the folder just made: ours and private. The lock
  // is taken blocking, since a cleaner may hold it for the moment it takes
  // to see that this process lives.
  const bool ours = ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & 077) == 0;
  int locked;
  do {
    locked = ours ? ::flock(fd.get(), LOCK_EX) : -1;
  } while (locked != 0 && ours && errno == EINTR);
  if (!ours) return internal(io_error_text(EEXIST) + ": " + path);  // not what was made: left alone
  if (locked != 0) {
    const int e = errno;
    ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
    return internal(io_error_text(e) + ": " + path);
  }
  const int dir = fd.release();
  return std::unique_ptr<Folder>(new Folder(path, std::move(name), parent_fd.release(), dir));
}

std::optional<std::string_view> Folder::entry(std::string_view path) const {
  if (path.size() <= path_.size() + 1 || !path.starts_with(path_) || path[path_.size()] != '/') return std::nullopt;
  const std::string_view name = path.substr(path_.size() + 1);
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

Done Folder::unlink(std::string_view name) const {
  const std::string file(name);
  if (::unlinkat(fd_, file.c_str(), 0) != 0 && errno != ENOENT) {
    return internal(io_error_text(errno) + ": " + path_ + "/" + file);
  }
  return {};
}

}  // namespace quorlix::session
