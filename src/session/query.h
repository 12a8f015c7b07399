// The seam between the session and query execution.
//
// The session hands a query text to execute_query together with everything
// a query may read: the table map (lower-cased name to the path of the
// table's current Parquet snapshot), the view definitions, the optional
// local-files capability (read_parquet / read_csv path resolution) and its
// own copy of the execution options, whose memory figure the session has
// already lowered by the catalog bytes in use. Preparation comes first; then
// `after_prepare` is called (the session lowers the memory figure further by
// the CSV import reservation made during planning); then execution.
//
// Failures are plain message texts; the session gives them their kind with
// its query-error classifier. The output keeps the execution (and its
// reservations) alive until it is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "execute/options.h"
#include "session.h"

namespace quorlix::session {

// Resolves (reader name, path literal) to the Parquet file to scan, or a
// message "<kind>: <message>".
using LocalFilesCapability = std::function<Result<std::string>(std::string_view reader, std::string_view path)>;

struct QueryRequest {
  std::string_view sql;
  const std::map<std::string, std::string>* tables = nullptr;
  const std::map<std::string, const view::Definition*>* views = nullptr;
  const LocalFilesCapability* local_files = nullptr;  // null when local files are not allowed
  execute::Options* options = nullptr;
  unsigned mode = kPlainMode;  // kReadOnlyQueryMode for the source of INSERT ... SELECT
  std::function<void(execute::Options&)> after_prepare;
};

// Prepares and runs one query. Until the execution layer is linked in, every
// query fails with "unsupported: queries are not available yet".
Result<QueryOutput> execute_query(const QueryRequest& request);

}  // namespace quorlix::session
