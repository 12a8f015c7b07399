// Group storage kept between aggregations.
//
// The state, token and key lists of a merged partial, the owners' lists
// once their output is built, and those of a partitioned output when it is
// dropped, go to a process-wide store instead of back to the system; the
// next producer or owner that needs room takes them, and so does any
// aggregation whose list outgrows kSmallest bytes, so their pages are not
// faulted in and zeroed again (for a few million groups that cost about a
// fifth of all the CPU time of the pipelined road). Only the lists'
// memory is kept, never their contents; while they wait here, like the
// buffer pool's blocks, kept lists are outside every budget, and bounded
// with the other stores by the process-wide cap of kept memory
// (arrow/kept_memory.h).
//
// A list taken never holds more than the allocation it stands in for:
// every taker names the most room it has paid for, and a list with more is
// left in the store. What an aggregation or a producer reserves for a list
// that grows as vectors do (by doubling) therefore covers a kept one too.
//
// Limits: a list is kept only while it fits under that cap (the
// longest-kept lists of its element type are freed first to make room);
// lists under kSmallest bytes are not kept; release() frees everything
// (done when the last connection closes); see kKeeps. All calls are
// thread-safe (one mutex, held only for the bookkeeping).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorlix::execute::aggregation::spare {

// Under AddressSanitizer nothing is kept, so that a use after free is
// still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKeeps = false;
#else
inline constexpr bool kKeeps = true;
#endif
inline constexpr uint64_t kSmallest = uint64_t{64} << 10;

// An empty list with room for at least `n` elements and at most `most` (the
// smallest kept one in that range), or an empty list without room when none
// is kept. `most` is the room the caller has paid for; below `n` nothing is
// handed out.
// Instantiated for the element types of group lists: uint64_t counts,
// types::I256 sums, Token tokens and types::int128 keys.
template <class T>
std::vector<T> take(size_t n, size_t most);
// Keeps `v`'s memory, or frees it when it is small or cannot fit; `v` is
// left empty.
template <class T>
void give(std::vector<T>& v);
// Room for `n` elements in `v`, growing at least geometrically: to exactly
// max(n, 2 * capacity) elements, from a kept list of that room when there is
// one (the old memory is kept in turn), otherwise newly allocated and
// advised for huge pages.
template <class T>
void reserve(std::vector<T>& v, size_t n);
// Bytes kept now.
uint64_t kept_bytes();
// Frees everything kept.
void release();

}  // namespace quorlix::execute::aggregation::spare
