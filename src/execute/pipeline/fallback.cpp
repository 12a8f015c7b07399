/*
 * Sorts failure texts into classes, gathers them from concurrent jobs under one mutex, and
 * fingerprints a Parquet file so that a change to it can be noticed. Jobs hand each Failure to
 * record, and decision later weighs the filled slots and answers replay or fail. Classification
 * rests on the message text, so rewording a message elsewhere can change what happens to a query.
 * A file's identity comes from one open descriptor: status, footer bytes, then status again.
 */
#include "execute/pipeline/fallback.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keyed_hash.h"
#include "parquet_scan.h"

namespace quorlix::execute::pipeline::fallback {

namespace {

constexpr std::string_view kStrictPrefix = "resource-limit: accounted memory ";
constexpr std::array<std::string_view, 7> kSqlErrors = {
    "BIGINT overflow",
    "division by zero",
    "numeric overflow",
    "date out of range",
    "floating arithmetic overflow",
    "decimal precision 38 overflow",
    "FACTORIAL argument outside 0..20",
};
// Any fixed value serves: the hash is only compared within one process.
constexpr uint64_t kFooterKey0 = 0x71756f726c697821ull;
constexpr uint64_t kFooterKey1 = 0x736f757263652d69ull;
constexpr size_t kChunkBytes = 8192;

}  // namespace

bool is_memory_exhaustion(std::string_view text) {
  // The prefix is itself 33 bytes, so the bare prefix with nothing after it already counts.
  return text.size() > 32 && text.substr(0, kStrictPrefix.size()) == kStrictPrefix;
}

bool is_sql_data_error(std::string_view text) {
  for (auto e : kSqlErrors) {
    if (e == text) return true;
  }
  return false;
}

Failure Failure::sql(std::string text) {
  if (is_sql_data_error(text)) return {Class::Sql, std::move(text)};
  if (is_memory_exhaustion(text)) return {Class::Resource, std::move(text)};
  return {Class::Other, std::move(text)};
}

Failure Failure::from(std::string_view text) {
  if (is_memory_exhaustion(text)) return {Class::Resource, std::string(text)};
  return {Class::Other, std::string(text)};
}

std::string Attempt::record(uint64_t position, Failure failure) {
  std::lock_guard lock(mutex_);
  switch (failure.cls) {
    case Failure::Class::Resource:
      if (!resource_) resource_ = failure.text;
      break;
    case Failure::Class::Other:
      if (!other_) other_ = failure.text;
      break;
    case Failure::Class::Sql:
      // On equal positions the earlier entry stays: failures at 3, 1 and 1 leave the first one
      // recorded at 1.
      if (!sql_ || position < sql_->first) sql_.emplace(position, failure.text);
      break;
  }
  // The slots took copies, so the text can be moved out to the caller here.
  return std::move(failure.text);
}

void Attempt::returned(const std::string& error) {
  {
    // The inner scope releases the mutex before record locks it again; it is not recursive, so
    // record must not be called while it is held.
    std::lock_guard lock(mutex_);
    if ((resource_ && *resource_ == error) || (sql_ && sql_->second == error) ||
        (other_ && *other_ == error)) {
      return;
    }
  }
  record(kNoPosition, Failure::from(error));
}

Verdict Attempt::decision(std::string error) const {
  std::lock_guard lock(mutex_);
  // An other failure outranks a resource failure, since a replay would not cure it. With only sql
  // recorded, its text replaces the error passed in.
  if (other_) return {false, *other_, std::nullopt};
  if (!resource_) return {false, sql_ ? sql_->second : std::move(error), std::nullopt};
  Verdict v{true, *resource_, std::nullopt};
  if (sql_) v.sql_text = sql_->second;
  return v;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Attempt::diagnostics() const {
  std::lock_guard lock(mutex_);
  std::optional<std::string> first = resource_ ? resource_ : other_;
  std::optional<std::string> second;
  if (sql_) second = sql_->second;
  return {std::move(first), std::move(second)};
}

Result<Source> Source::from_metadata(int64_t device, uint64_t inode, int64_t size,
                                     int64_t seconds, int64_t nanoseconds, uint64_t footer_hash) {
  // Borrows one second for times at or before the epoch: 0 s and -1 ns become -1 s and 999999999
  // ns. A negative part after a positive second is refused below.
  if (seconds <= 0 && nanoseconds < 0 && nanoseconds > -1000000000) {
    seconds -= 1;
    nanoseconds += 1000000000;
  }
  if (nanoseconds < 0 || nanoseconds > 999999999) return Err("invalid timestamp");
  return Source{device, inode, size, footer_hash, seconds, uint32_t(nanoseconds)};
}

namespace {

Result<Source> from_stat(const struct stat& st, uint64_t hash) {
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  // Only the low 32 bits of the device number are kept, sign-extended.
  return Source::from_metadata(int64_t(int32_t(st.st_dev)), uint64_t(st.st_ino),
                               int64_t(st.st_size), int64_t(mtime.tv_sec),
                               int64_t(mtime.tv_nsec), hash);
}

Status read_exact(int fd, uint8_t* out, size_t bytes) {
  while (bytes > 0) {
    // A read may deliver fewer bytes than asked, so the loop continues from where it stopped; zero
    // means the file ended early.
    const ssize_t n = ::read(fd, out, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(parquet_scan::io_error_text(errno));
    }
    if (n == 0) return Err("failed to fill whole buffer");
    out += n;
    bytes -= size_t(n);
  }
  return Ok();
}

Status seek(int fd, off_t offset, int whence) {
  if (::lseek(fd, offset, whence) < 0) return Err(parquet_scan::io_error_text(errno));
  return Ok();
}

}  // namespace

Result<Source> Source::capture_checked(const std::string& path, const Check& check) {
  QX_RETURN_IF_ERROR(check());
  QX_ASSIGN_OR_RETURN(int fd, parquet_scan::open_read_only(path));
  parquet_scan::FdGuard guard{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(parquet_scan::io_error_text(errno));
  const int64_t size = int64_t(st.st_size);
  // Twelve bytes hold the leading magic, the footer length and the trailing magic, four each.
  if (size < 12) return Err("pipeline source has no Parquet footer");
  QX_RETURN_IF_ERROR(seek(fd, -8, SEEK_END));
  uint8_t tail[8];
  QX_RETURN_IF_ERROR(read_exact(fd, tail, 8));
  const uint32_t footer = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                          uint32_t(tail[3]) << 24;
  // A 100-byte file may have a footer of at most 88 bytes, which then starts at 100 - 88 - 8 = 4,
  // just after the leading magic.
  if (std::string_view(reinterpret_cast<const char*>(tail + 4), 4) != "PAR1" ||
      int64_t(footer) > size - 12) {
    return Err("pipeline source has invalid Parquet footer");
  }
  QX_RETURN_IF_ERROR(seek(fd, off_t(size - int64_t(footer) - 8), SEEK_SET));
  keyed_hash::SipHash13 hash(kFooterKey0, kFooterKey1);
  std::array<uint8_t, kChunkBytes> buffer;
  uint64_t left = uint64_t(footer) + 8;
  while (left > 0) {
    QX_RETURN_IF_ERROR(check());
    const size_t n = size_t(std::min<uint64_t>(left, kChunkBytes));
    QX_RETURN_IF_ERROR(read_exact(fd, buffer.data(), n));
    hash.update(buffer.data(), n);
    left -= n;
  }
  const uint64_t footer_hash = hash.finish();
  // Both identities carry the same hash, so the comparison below detects a change of device,
  // inode, size or modification time during the read.
  QX_ASSIGN_OR_RETURN(Source first, from_stat(st, footer_hash));
  struct stat again;
  if (::fstat(fd, &again) != 0) return Err(parquet_scan::io_error_text(errno));
  QX_ASSIGN_OR_RETURN(Source second, from_stat(again, footer_hash));
  if (!(first == second)) return Err("pipeline source changed while capturing identity");
  return first;
}

Status Source::verify_checked(const Source& expected, const std::string& path,
                              const Check& check) {
  // Reopens the path and hashes the footer again, so a file replaced under the same name is
  // compared too. Capture errors pass through with their own text.
  QX_ASSIGN_OR_RETURN(Source now, capture_checked(path, check));
  if (!(now == expected)) return Err(std::string(kSourceChanged));
  return Ok();
}

}  // namespace quorlix::execute::pipeline::fallback
