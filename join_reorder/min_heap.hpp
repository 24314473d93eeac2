#pragma once
// A table name with its noisy row count, and a min-heap of such entries keyed
// on the count alone.

#include <cstddef>
#include <string>
#include <vector>

namespace dp {

struct TableEntry {
    std::string table_name;  // lower-cased when the estimator made it
    long long noisy_size;    // the heap's only ordering key
};

// Binary min-heap over noisy_size (signed comparison; names never compared).
// Ties: a pushed entry never rises past an equal parent, and when two equal
// children are both smaller than their parent, the left one moves up.
class MinHeap {
public:
    void push(TableEntry const& entry);
    // The same, taking over an entry the caller no longer needs (no name copy).
    void push(TableEntry&& entry);
    // Throws std::underflow_error "MinHeap::pop called on empty heap".
    TableEntry pop();
    // Throws std::underflow_error "MinHeap::peek called on empty heap".
    TableEntry const& peek() const;
    // Every entry, ascending by noisy_size (order among equals unspecified);
    // the heap itself is unchanged.
    std::vector<TableEntry> snapshot() const;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // Sizes the array ahead when the caller knows how many pushes follow.
    void reserve(std::size_t count) { entries_.reserve(count); }

    void bubble_up(unsigned long index);
    void sift_down(unsigned long index);

private:
    std::vector<TableEntry> entries_;
};

}  // namespace dp
