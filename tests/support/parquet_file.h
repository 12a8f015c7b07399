// Test fixtures on disk: one batch written as a new Parquet file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "arrow/array.h"
#include "parquet/writer.h"

namespace quorlix::test_support {

// Writes `batch` (with its schema) to a new or truncated file at `path`, in
// row groups of at most `group_rows` rows. Use as
// ASSERT_TRUE(write_parquet(...)): a failure names the step that failed.
inline ::testing::AssertionResult write_parquet(const std::filesystem::path& path,
                                                const arrow::RecordBatch& batch, int64_t group_rows) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot create " << path;
  parquet::FdSink sink(fd);
  const Status written = [&]() -> Status {
    QX_ASSIGN_OR_RETURN(auto writer, parquet::FileWriter::open(sink, batch.schema, {group_rows, "test"}));
    QX_RETURN_IF_ERROR(writer->write(batch));
    return writer->close();
  }();
  ::close(fd);
  if (!written) return ::testing::AssertionFailure() << "writing " << path << ": " << written.error();
  return ::testing::AssertionSuccess();
}

}  // namespace quorlix::test_support
