// Local Parquet and CSV files named in queries (read_parquet / read_csv).
//
// When the connection allows local files, each query gets an Imports state
// and the planner resolves every reader call through it: a Parquet file is
// scanned where it lies; a CSV file is read whole, parsed into one batch of
// text columns and written as a temporary Parquet snapshot
// ("reader-<n>.parquet") in the session directory, deleted when the query
// ends. Paths are opened before they are inspected (read-only, non-blocking,
// close-on-exec) and the open descriptor must be a regular file, so a FIFO or
// device cannot hang or feed the reader; a path with a NUL byte is refused
// before any system call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace quorlix::session::local_files {

// At most this many CSV snapshots per query.
inline constexpr size_t kMaxCsvReaders = 32;

class Imports {
 public:
  explicit Imports(Session& session) : session_(session) {}
  Imports(const Imports&) = delete;
  Imports& operator=(const Imports&) = delete;

  // The capability: the Parquet path to scan for (reader, path literal), or
  // the text "<kind>: <message>".
  Result<std::string> resolve(std::string_view reader, std::string_view path);
  // The same with the error kept as a session::Error.
  Expected<std::string> resolve_checked(std::string_view reader, std::string_view path);
  // Bytes of the reader-metadata reservation (0 until the first read_csv).
  uint64_t reserved_bytes() const;
  size_t csv_snapshot_count() const;

 private:
  Expected<std::string> import_csv(const std::string& path);

  Session& session_;
  mutable std::mutex files_mutex_;
  std::vector<WrittenFile> csv_files_;
  mutable std::mutex reservation_mutex_;
  std::optional<memory::Reservation> metadata_reservation_;
};

}  // namespace quorlix::session::local_files
