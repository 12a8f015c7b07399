// Allocator settings for the process that loads the module.
//
// keep_freed_memory() asks the C library's allocator to serve blocks below
// 32 MiB from its heap and to keep up to 128 MiB of free room at the heap's
// top, instead of mapping and unmapping blocks and trimming the heap as
// queries come and go: with the defaults every query met fresh pages again
// (a page fault per 4 KiB of group tables, key runs and row vectors). It
// changes no result and no budget figure; the freed memory it keeps is the
// allocator's, not charged to any budget. Only glibc takes these settings;
// elsewhere (macOS) the call does nothing. Calling it more than once is
// harmless.
#pragma once

namespace quorlix::platform {

void keep_freed_memory();

}  // namespace quorlix::platform
