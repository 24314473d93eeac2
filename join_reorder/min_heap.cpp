/*
 * Keeps TableEntry values in a vector laid out as an implicit binary tree, with the children of
 * slot i at 2i+1 and 2i+2, so that no entry's noisy_size is below its parent's. push appends an
 * entry and bubbles it up. pop moves the last entry into the root and sifts it down. snapshot
 * sorts (size, index) pairs and leaves the heap untouched.
 */
#include "join_reorder/min_heap.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace dp {

void MinHeap::push(TableEntry const& entry) {
    entries_.push_back(entry);
    bubble_up(entries_.size() - 1);
}

void MinHeap::push(TableEntry&& entry) {
    entries_.push_back(std::move(entry));
    bubble_up(entries_.size() - 1);
}

TableEntry MinHeap::pop() {
    if (entries_.empty()) {
        throw std::underflow_error("MinHeap::pop called on empty heap");
    }
    // The root is copied before the last entry overwrites slot 0. With a single entry, slot 0 is
    // assigned to itself and then popped.
    TableEntry root = entries_.front();
    entries_.front() = entries_.back();
    entries_.pop_back();
    // This is skipped when the heap held one entry, because slot 0 is gone after pop_back.
    if (!entries_.empty()) {
        sift_down(0);
    }
    return root;
}

TableEntry const& MinHeap::peek() const {
    if (entries_.empty()) {
        throw std::underflow_error("MinHeap::peek called on empty heap");
    }
    return entries_.front();
}

std::vector<TableEntry> MinHeap::snapshot() const {
    // Sorting (size, index) pairs and then copying each entry once into its
    // place gives the same order as sorting copies of the entries, without
    // moving names around during the sort.
    std::vector<std::pair<long long, std::size_t>> order;
    order.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        order.emplace_back(entries_[i].noisy_size, i);
    }
    std::sort(order.begin(), order.end(),
              [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<TableEntry> sorted;
    sorted.reserve(entries_.size());
    for (auto const& [size, index] : order) {
        sorted.push_back(entries_[index]);
    }
    return sorted;
}

void MinHeap::bubble_up(unsigned long index) {
    while (index > 0) {
        // Worked: index 4 has parent 1 and index 2 has parent 0. The loop ends at the root.
        const unsigned long parent = (index - 1) / 2;
        if (entries_[parent].noisy_size <= entries_[index].noisy_size) {
            return;
        }
        std::swap(entries_[parent], entries_[index]);
        index = parent;
    }
}

void MinHeap::sift_down(unsigned long index) {
    const unsigned long n = entries_.size();
    for (;;) {
        unsigned long smallest = index;
        const unsigned long left = 2 * index + 1;
        const unsigned long right = 2 * index + 2;
        if (left < n && entries_[left].noisy_size < entries_[index].noisy_size) {
            smallest = left;
        }
        // Comparing against smallest, not index, picks the smaller of two children. Strict <
        // leaves the left child chosen on a tie.
        if (right < n && entries_[right].noisy_size < entries_[smallest].noisy_size) {
            smallest = right;
        }
        if (smallest == index) {
            return;
        }
        std::swap(entries_[index], entries_[smallest]);
        index = smallest;
    }
}

}  // namespace dp
