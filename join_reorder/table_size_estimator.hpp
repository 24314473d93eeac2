#pragma once
// Noisy catalog: lower-cased table name -> noisy row count, in a hash map for
// look-ups and a min-heap for smallest-first listings. True counts are only
// ever the input of a noise draw; nothing stores or returns them.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "join_reorder/min_heap.hpp"

namespace dp {

class TableSizeEstimator {
public:
    // Throws std::invalid_argument "TableSizeEstimator: epsilon must be > 0"
    // unless epsilon > 0 (NaN included).
    explicit TableSizeEstimator(double epsilon);

    // Replaces everything: one fresh draw of noisy_count(count, epsilon, 1.0)
    // per pair, repeated names included (the map keeps the last pair's draw,
    // the heap keeps one entry per pair).
    void load(const std::vector<std::pair<std::string, long long>>& catalog);

    // The stored noisy count of the ASCII-lower-cased name, or -1 if absent.
    long long noisy_size(const std::string& table_name) const;

    // The names exactly as given, smallest noisy count first; absent names
    // last. Order among equal keys is unspecified.
    std::vector<std::string> join_order(const std::vector<std::string>& tables) const;

    std::vector<TableEntry> heap_snapshot() const;
    std::size_t table_count() const;  // distinct lower-cased names
    double epsilon() const;

private:
    double epsilon_;
    std::unordered_map<std::string, long long> size_map_;
    MinHeap heap_;
};

}  // namespace dp
