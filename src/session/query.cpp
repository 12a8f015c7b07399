/*
 * Runs one query in two stages that share the caller's Options object, so whatever after_prepare
 * changes in it reaches execution. An error in either stage returns at once, and a failed
 * preparation never calls after_prepare.
 */
#include "session/query.h"

#include "execute.h"

namespace quorlix::session {

Result<QueryOutput> execute_query(const QueryRequest& request) {
  execute::TableMap tables;
  if (request.tables) tables = execute::TableMap(request.tables->begin(), request.tables->end());
  // Static, so the reference below stays valid when the request has no views.
  static const execute::ViewMap kNoViews;
  const execute::ViewMap& views = request.views ? *request.views : kNoViews;
  QX_ASSIGN_OR_RETURN(execute::Prepared prepared,
                      execute::prepare_with_local_files(request.sql, tables, *request.options,
                                                        views, request.local_files));
  // The source of INSERT ... SELECT keeps INTEGER columns in their 128-bit
  // form so that the insert sees exact values.
  prepared.wide_output = (request.mode & 1) == kReadOnlyQueryMode;
  if (request.after_prepare) request.after_prepare(*request.options);
  auto shared = std::make_shared<execute::Prepared>(std::move(prepared));
  QX_ASSIGN_OR_RETURN(execute::Execution execution, execute::execute(*shared, *request.options));
  QueryOutput out;
  out.types = shared->plan.types;
  // Taken before the next line moves the execution into its shared owner.
  out.batch = execution.batch;
  out.owner = std::make_shared<execute::Execution>(std::move(execution));
  return out;
}

}  // namespace quorlix::session
