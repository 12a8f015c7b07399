#include "session/query.h"

namespace quorlix::session {

Result<QueryOutput> execute_query(const QueryRequest& request) {
  (void)request;
  return Err("unsupported: queries are not available yet");
}

}  // namespace quorlix::session
