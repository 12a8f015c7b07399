#include "session.h"

namespace quorlix::session {

Expected<uint64_t> Session::update(const sql::Update& statement) {
  (void)statement;
  return fail("unsupported: UPDATE is not available yet", kUnsupported);
}

Expected<uint64_t> Session::delete_rows(const sql::Delete& statement) {
  (void)statement;
  return fail("unsupported: DELETE is not available yet", kUnsupported);
}

}  // namespace quorlix::session
