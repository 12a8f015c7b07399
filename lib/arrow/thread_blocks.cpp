/*
 * Tracks every enlisted per-thread list under one registry mutex, so that release_all_threads()
 * can empty them all from a single thread.
 */
#include "arrow/thread_blocks.h"

#include <algorithm>
#include <vector>

namespace quorlix::arrow::thread_blocks {

namespace {

struct Registry {
  std::mutex mutex;  // taken before any list's own
  std::vector<ThreadList*> lists;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may end during exit
  return *r;
}

}  // namespace

void ThreadList::enlist() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.lists.push_back(this);
}

void ThreadList::delist() {
  Registry& r = registry();
  // Waits for a running release_all_threads() to finish, so the owner may delete the list
  // afterwards without that walk reaching it.
  std::lock_guard lock(r.mutex);
  std::erase(r.lists, this);
}

void release_all_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (ThreadList* list : r.lists) {
    std::lock_guard own(list->mutex);
    list->free_all();
  }
}

}  // namespace quorlix::arrow::thread_blocks
