// SPDX-License-Identifier: MIT
#ifndef ROUTEKIT_DETAIL_CLONE_INDEX_HPP
#define ROUTEKIT_DETAIL_CLONE_INDEX_HPP

#include <routekit/version.hpp>
#if ROUTEKIT_HAS_CXX20

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace routekit::detail {

// What a large router needs to find each clone's handle (a value that the
// order chooses: its position, or its priority): an open-addressing hash
// table from clone address to value, with linear probing and a
// power-of-two number of slots, at most half of them used. Removal shifts
// the entries after the freed slot back, so there are no tombstones and
// lookups stay short. Only growing allocates (reserve_for, before anything
// else changes); lookups, updates and removals never allocate nor throw.
// The walk never reads it. Sixteen bytes a slot, so 32 to 64 bytes per
// destination.
class clone_index {
 public:
  static constexpr std::uint64_t absent = static_cast<std::uint64_t>(-1);

  clone_index() = default;
  clone_index(const clone_index&) = delete;
  clone_index& operator=(const clone_index&) = delete;
  clone_index(clone_index&& other) noexcept
      : slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  clone_index& operator=(clone_index&& other) noexcept {
    slots_ = std::move(other.slots_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~clone_index() = default;

  // Whether it has slots at all: an index never grown holds nothing.
  bool built() const noexcept { return capacity_ != 0; }

  std::size_t size() const noexcept { return size_; }

  // Makes room for `entries` entries in all, so that inserting up to that
  // many cannot fail. Strong guarantee: if the allocation throws, nothing
  // has changed.
  void reserve_for(std::size_t entries) {
    if (2 * entries <= capacity_) return;
    std::size_t grown = capacity_ == 0 ? 8 : 2 * capacity_;
    while (grown < 2 * entries) grown *= 2;
    auto fresh = std::make_unique<slot[]>(grown);
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].key != nullptr) place(fresh.get(), grown, slots_[i]);
    }
    slots_ = std::move(fresh);
    capacity_ = grown;
  }

  // Records `key` with `value`; reserve_for must have made room.
  void insert(const void* key, std::uint64_t value) noexcept {
    place(slots_.get(), capacity_, slot{key, value});
    ++size_;
  }

  // Gives `key`, which is present, the value `value`.
  void move(const void* key, std::uint64_t value) noexcept { slots_[find_slot(key)].value = value; }

  // The value of `key`, or `absent`.
  std::uint64_t find(const void* key) const noexcept {
    const slot* const found = lookup(key);
    return found == nullptr ? absent : found->value;
  }

  // Forgets `key`, which is present.
  void erase(const void* key) noexcept {
    std::size_t hole = find_slot(key);
    slots_[hole].key = nullptr;
    --size_;
    // Shifts back every entry of the run after the hole that would not be
    // found past it otherwise.
    for (std::size_t next = step(hole); slots_[next].key != nullptr; next = step(next)) {
      const std::size_t home = home_of(slots_[next].key, capacity_);
      // Whether `home` lies cyclically in (hole, next]: then it stays.
      const bool stays =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      slots_[hole] = slots_[next];
      slots_[next].key = nullptr;
      hole = next;
    }
  }

  // Forgets everything and lets the slots go.
  void release() noexcept { *this = clone_index(); }

 private:
  struct slot {
    const void* key = nullptr;
    std::uint64_t value = 0;
  };

  // Fibonacci hashing of the address, whose low bits say little.
  static std::size_t home_of(const void* key, std::size_t capacity) noexcept {
    const auto bits = static_cast<std::uint64_t>(std::bit_cast<std::uintptr_t>(key));
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32U) & (capacity - 1);
  }
  std::size_t step(std::size_t at) const noexcept { return (at + 1) & (capacity_ - 1); }

  static void place(slot* slots, std::size_t capacity, slot entry) noexcept {
    std::size_t at = home_of(entry.key, capacity);
    while (slots[at].key != nullptr) at = (at + 1) & (capacity - 1);
    slots[at] = entry;
  }

  // The slot holding `key`, or null.
  const slot* lookup(const void* key) const noexcept {
    if (capacity_ == 0 || key == nullptr) return nullptr;
    const slot& at = slots_[find_slot(key)];
    return at.key == key ? &at : nullptr;
  }

  // The slot holding `key`, or the empty slot where its search ends.
  std::size_t find_slot(const void* key) const noexcept {
    std::size_t at = home_of(key, capacity_);
    while (slots_[at].key != nullptr && slots_[at].key != key) at = step(at);
    return at;
  }

  std::unique_ptr<slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace routekit::detail

#endif  // ROUTEKIT_HAS_CXX20
#endif  // ROUTEKIT_DETAIL_CLONE_INDEX_HPP
