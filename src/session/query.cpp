#include "session/query.h"

#include "execute.h"

namespace quorlix::session {

Result<QueryOutput> execute_query(const QueryRequest& request) {
  execute::TableMap tables;
  if (request.tables) tables = execute::TableMap(request.tables->begin(), request.tables->end());
  const bool has_views = request.views && !request.views->empty();
  if (has_views || request.local_files) {
    // Views and local files are planned relationally; until that road is
    // linked in, a query needing it is refused plainly.
    auto simple = execute::validate_prepare_options(*request.options);
    if (!simple) return Err(std::move(simple).error());
    if (has_views) return Err("unsupported: queries over views are not available yet");
  }
  QX_ASSIGN_OR_RETURN(execute::Prepared prepared,
                      execute::prepare(request.sql, tables, *request.options));
  // The source of INSERT ... SELECT keeps INTEGER columns in their 128-bit
  // form so that the insert sees exact values.
  prepared.wide_output = (request.mode & 1) == kReadOnlyQueryMode;
  if (request.after_prepare) request.after_prepare(*request.options);
  auto shared = std::make_shared<execute::Prepared>(std::move(prepared));
  QX_ASSIGN_OR_RETURN(execute::Execution execution, execute::execute(*shared, *request.options));
  QueryOutput out;
  out.types = shared->plan.types;
  out.batch = execution.batch;
  out.owner = std::make_shared<execute::Execution>(std::move(execution));
  return out;
}

}  // namespace quorlix::session
