// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_QUEUE_BLOCKS_HPP
#define ROUTEKIT_DETAIL_QUEUE_BLOCKS_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// Where a record_queue's records live: places, each a record's storage and
// its state, in blocks of a fixed number of them, linked in index order
// (the chain), and the walks over those links.
namespace routekit::detail::queue_blocks {

// A place's state: empty, holding a record posted, or left by a post that
// failed (the delivery passes over it).
enum : unsigned char { vacant, filled, voided };

template <class T>
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): storage is raw until a post
struct place {
  std::atomic<unsigned char> state{vacant};
  // A record lives here from its post to its delivery.
  // NOLINTNEXTLINE(*-avoid-c-arrays)
  alignas(T) unsigned char storage[sizeof(T)];

  T& record() noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the record built there
    return *std::launder(reinterpret_cast<T*>(storage));
  }
};

// How many places a block holds: about 8 KiB of them.
template <class T>
inline constexpr std::size_t places_per_block = std::clamp<std::size_t>(8192 / sizeof(place<T>), 16,
                                                                        1024);

template <class T>
struct block {
  static constexpr std::size_t size = places_per_block<T>;
  // The index of the first record this block holds: each block holds one
  // run of `size` indices each time it is linked, and bases only grow, so a
  // block whose base says it holds an index is the block that does.
  std::atomic<std::uint64_t> base{0};
  std::atomic<block*> next{nullptr};
  place<T> places[size];  // NOLINT(*-avoid-c-arrays)
};

// Points in a queue's work where its tests hold a thread, at the moment a
// fault in the order of that work would show: calls that do nothing,
// unless a test specializes `points` for a record type of its own.
template <class T>
struct points {
  // A post has published the last of its places in block `b` and has more
  // to publish in the blocks after it.
  static void published_block_end(const block<T>& /*b*/) noexcept {}
  // A thread waiting on the queue (for records, or for room to post) has
  // set its signal's flag, looked once more in vain, and sleeps next.
  static void falling_asleep() noexcept {}
};

// The place of `index`, from block `b` whose base is `base`, or from the
// next one (both moved on then): for walks one index at a time.
template <class T>
place<T>& place_of(block<T>*& b, std::uint64_t& base, std::uint64_t index) noexcept {
  if (index >= base + block<T>::size) {
    b = b->next.load(std::memory_order_acquire);
    base = b->base.load(std::memory_order_relaxed);
  }
  return b->places[index - base];
}

// The block that holds `index`, starting at `from` and following the
// links: null when `from` no longer holds an index that low (it was
// recycled), or when the links end first.
template <class T>
block<T>* block_of(block<T>* from, std::uint64_t index) noexcept {
  block<T>* b = from;
  while (b != nullptr) {
    const std::uint64_t base = b->base.load(std::memory_order_acquire);
    if (index < base) return nullptr;
    if (index < base + block<T>::size) return b;
    b = b->next.load(std::memory_order_acquire);
  }
  return nullptr;
}

// Whether the blocks linked from `b` hold every index below `end`.
template <class T>
bool covers(block<T>* b, std::uint64_t end) noexcept {
  for (;;) {
    if (end <= b->base.load(std::memory_order_acquire) + block<T>::size) return true;
    b = b->next.load(std::memory_order_acquire);
    if (b == nullptr) return false;
  }
}

// A run of places reserved by one post: [first, first + count), starting
// in `in`.
template <class T>
struct reservation {
  block<T>* in = nullptr;  // null when nothing was reserved
  std::uint64_t first = 0;
};

// Publishes the `count` places reserved as `r` as `state` (filled or
// voided), block by block. The next block is read before the last of the
// places in one block is published: from then on the delivery may pass
// them and recycle the block, which links it after the last, so that its
// link then leads nowhere, or to places of a later lap.
template <class T>
void publish(reservation<T> r, std::size_t count, unsigned char state) noexcept {
  block<T>* b = r.in;
  std::uint64_t index = r.first;
  while (count != 0) {
    const std::uint64_t base = b->base.load(std::memory_order_relaxed);
    const auto here =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, base + block<T>::size - index));
    block<T>* const following = here != count ? b->next.load(std::memory_order_acquire) : nullptr;
    for (std::size_t i = 0; i != here; ++i) {
      b->places[index - base + i].state.store(state, std::memory_order_release);
    }
    index += here;
    count -= here;
    if (count != 0) points<T>::published_block_end(*b);
    b = following;
  }
}

// A queue's blocks, from the delivery's to the last, linked in index order,
// and the end of the gap after the last, if any: indices taken by posts
// of an unbounded queue that no block could be allocated for (0 when
// none). Changed under the queue's blocks' lock; walks read the links and
// bases without it.
template <class T>
struct chain {
  block<T>* first = nullptr;
  block<T>* last = nullptr;
  std::uint64_t gap_end = 0;

  // The end of the indices the blocks hold.
  std::uint64_t blocks_end() const noexcept {
    return last == nullptr ? 0 : last->base.load(std::memory_order_relaxed) + block<T>::size;
  }

  // The block that holds `index`, or null. The last block is looked at
  // first: a post that links blocks has taken indices past every block
  // before the last, so that linking costs the same however many blocks
  // wait for the delivery. Under the blocks' lock.
  block<T>* holder_of(std::uint64_t index) const noexcept {
    if (last != nullptr) {
      const std::uint64_t base = last->base.load(std::memory_order_relaxed);
      if (index >= base) return index < base + block<T>::size ? last : nullptr;
    }
    return block_of(first, index);
  }

  // The block that holds `index`, which the blocks linked after `before`
  // (the last block before they were linked, or null) hold.
  block<T>* linked_holder_of(block<T>* before, std::uint64_t index) const noexcept {
    return block_of(before == nullptr ? first : before->next.load(std::memory_order_relaxed),
                    index);
  }

  // Where the next block linked begins: after the last, or after the gap
  // that follows it.
  std::uint64_t next_base() const noexcept { return std::max(blocks_end(), gap_end); }

  // Links `b` after the last block, to hold the next indices. Its old link
  // is cleared before its new base is published, so that a walk that sees
  // the new base cannot follow the old link.
  //
  // The new base must be stored with release, and not relaxed, though no
  // test can show the difference: x86 keeps stores in order whatever the
  // order asked for, and ThreadSanitizer, which never reorders stores
  // itself, finds the posts it watches ordered after the delivery by other
  // paths (the remembered block is stored with release, under the blocks'
  // lock). A post on an unbounded queue takes no lock: it
  // finds its place by reading a base (acquire) from the remembered block
  // and builds its record there at once. Only this release orders, before
  // that record, what the delivery did to the block in its last lap: the
  // records it destroyed there (their destructors' writes to the storage
  // the new record is built in), the places it set back to vacant (a
  // relaxed store that, arriving late, would overwrite the new record's
  // filled, and the delivery would wait for it for ever), and the link
  // cleared above (followed late, a walk from this block would step into
  // blocks of the last lap). A processor that reorders stores (ARM, POWER)
  // would otherwise let a post see the new base before any of them.
  void relink(block<T>* b) noexcept {
    b->next.store(nullptr, std::memory_order_relaxed);
    b->base.store(next_base(), std::memory_order_release);
    if (last == nullptr) {
      first = b;
    } else {
      last->next.store(b, std::memory_order_release);
    }
    last = b;
  }

  // Links new blocks after the last until they hold every index below
  // `end`: all of them, or (std::bad_alloc) none.
  void link_through(std::uint64_t end) {
    block<T>* made = nullptr;
    try {
      for (std::uint64_t at = next_base(); at < end; at += block<T>::size) {
        auto* const b = new block<T>;
        b->next.store(made, std::memory_order_relaxed);
        made = b;
      }
    } catch (...) {
      while (made != nullptr)
        delete std::exchange(made, made->next.load(std::memory_order_relaxed));
      throw;
    }
    while (made != nullptr) relink(std::exchange(made, made->next.load(std::memory_order_relaxed)));
  }

  // Frees every block, for the queue's destructor.
  void free_all() noexcept {
    for (block<T>* b = first; b != nullptr;) {
      delete std::exchange(b, b->next.load(std::memory_order_relaxed));
    }
  }
};

}  // namespace routekit::detail::queue_blocks

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_QUEUE_BLOCKS_HPP
