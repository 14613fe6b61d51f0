// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_QUEUE_TAKING_HPP
#define ROUTEKIT_DETAIL_QUEUE_TAKING_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <routekit/detail/queue_blocks.hpp>

// How a post to an unbounded record_queue finds places for the indices it
// took with a fetch-add of the tail, when the block it remembers does not
// hold them all, and what a block that cannot be allocated leaves: a gap.
namespace routekit::detail::queue_blocks {

// The parts of a queue that this way of posting reads and changes, for one
// post: the tail and the remembered block; whether the queue is closed;
// the count of places of failed posts; and the chain of blocks with its
// lock.
template <class T>
class taker {
 public:
  using block = queue_blocks::block<T>;

  taker(std::atomic<std::uint64_t>& tail, std::atomic<block*>& hint,
        const std::atomic<bool>& closed, std::atomic<std::uint64_t>& voided, std::mutex& blocks,
        chain<T>& links) noexcept
      : tail_(tail),
        hint_(hint),
        closed_(closed),
        voided_(voided),
        blocks_(blocks),
        chain_(links) {}

  // Finds places for indices [first, first + n), taken with a fetch-add of
  // the tail from `hint` on, that the block remembered did not hold: the
  // links from it, when one block holds them all; else the blocks' lock,
  // which alone tells a gap between blocks. When the indices fell in a gap,
  // other indices.
  reservation<T> take_beyond(block* hint, std::uint64_t first, std::size_t n) {
    for (;;) {
      if (hint != nullptr) {
        block* const b = block_of(hint, first);
        if (b != nullptr && first + n <= b->base.load(std::memory_order_acquire) + block::size) {
          // Only over the hint this post began from, as a bounded post does.
          block* expected = hint;
          if (b != hint) hint_.compare_exchange_strong(expected, b, std::memory_order_release);
          return {b, first};
        }
      }
      if (const reservation<T> r = link_taken(first, n); r.in != nullptr) return r;
      if (closed_.load(std::memory_order_acquire)) return {};
      hint = hint_.load(std::memory_order_acquire);
      first = tail_.fetch_add(n, std::memory_order_seq_cst);
    }
  }

 private:
  // take_beyond's way under the blocks' lock, for indices [first, first + n) that
  // the links did not reach: links blocks for them.
  //
  // Gaps. A block that cannot be allocated leaves indices taken that no
  // block holds: this post's, and any other post's taken since the last
  // block linked. Those indices, up to the tail, become a gap: the next
  // block linked begins after it, the delivery passes over it (counting it
  // as places of failed posts until it does), and every post that took
  // indices in it takes others, as it has not returned yet. This post
  // throws, posting nothing; if some of its indices were in a block, their
  // places are voided.
  reservation<T> link_taken(std::uint64_t first, std::size_t n) {
    const std::lock_guard lock(blocks_);
    const std::uint64_t end = first + n;
    // The blocks from the delivery's on are linked in index order, with
    // gaps between them, and none of first's can have been passed by the
    // delivery but through a gap: an index below the blocks' end that no
    // block holds lies in one.
    block* holder = chain_.holder_of(first);
    if (holder == nullptr && first < chain_.blocks_end()) return {};
    if (holder == nullptr) {
      // Past the last block: the blocks linked next must hold the indices,
      // which they cannot if a gap comes first.
      if (first < chain_.gap_end) return {};
    } else {
      // Whether the blocks from it hold every index through `end`. A gap
      // after one of them (before the next block, or after the last) takes
      // the rest: the places held are voided.
      for (block* held = holder;;) {
        const std::uint64_t held_end = held->base.load(std::memory_order_relaxed) + block::size;
        if (end <= held_end) {
          hint_.store(holder, std::memory_order_release);
          return {holder, first};
        }
        block* const next = held->next.load(std::memory_order_relaxed);
        if (next != nullptr ? next->base.load(std::memory_order_relaxed) != held_end
                            : chain_.gap_end > held_end) {
          void_held(holder, first, held_end);
          return {};
        }
        if (next == nullptr) break;  // the indices run past the last block
        held = next;
      }
    }
    block* const before = chain_.last;
    link_through(end, holder, first);
    if (holder == nullptr) holder = chain_.linked_holder_of(before, first);
    hint_.store(holder, std::memory_order_release);
    return {holder, first};
  }

  // Voids the places [first, to), from block `holder` on, of a post whose
  // later indices fell in a gap: it takes others, and the delivery passes
  // over these.
  void void_held(block* holder, std::uint64_t first, std::uint64_t to) noexcept {
    voided_.fetch_add(to - first, std::memory_order_seq_cst);
    publish(reservation<T>{holder, first}, static_cast<std::size_t>(to - first), voided);
  }

  // Links new blocks after the last until they hold every index below
  // `end`, all or none. Under blocks_. If an allocation fails, makes the
  // gap (see link_taken), voids the places that blocks hold already of the
  // failing post's indices (from `first`, in `holder`, when it is not
  // null), and throws.
  void link_through(std::uint64_t end, block* holder, std::uint64_t first) {
    const std::uint64_t from = chain_.next_base();
    try {
      chain_.link_through(end);
    } catch (...) {
      // Every index below the tail was taken before it was read: those
      // from the linked end on make the gap. A range taken wholly before
      // lies wholly below it.
      const std::uint64_t gap_end = tail_.load(std::memory_order_seq_cst);
      voided_.fetch_add(gap_end - from, std::memory_order_seq_cst);
      chain_.gap_end = gap_end;
      if (holder != nullptr) void_held(holder, first, from);
      throw;
    }
  }

  std::atomic<std::uint64_t>& tail_;
  std::atomic<block*>& hint_;
  const std::atomic<bool>& closed_;
  std::atomic<std::uint64_t>& voided_;
  std::mutex& blocks_;
  chain<T>& chain_;
};

}  // namespace routekit::detail::queue_blocks

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_QUEUE_TAKING_HPP
