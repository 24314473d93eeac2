#pragma once
// Noisy catalog: lower-cased table name -> noisy row count, in a hash map for
// look-ups and a min-heap for smallest-first listings. True counts are only
// ever the input of a noise draw; nothing stores or returns them.

#include <cstddef>
#include <string>
#include <string_view>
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

    // The same three operations on views of bytes held elsewhere, for callers
    // that can lend the text instead of copying it (the Python binding reads
    // str buffers in place). Results and draws are those of the operations
    // above on the same bytes; the views are not kept after the call. They
    // stay out of the library's exports, whose interface is the one above.
    [[gnu::visibility("hidden")]] void load_views(
        const std::vector<std::pair<std::string_view, long long>>& catalog);
    [[gnu::visibility("hidden")]] long long noisy_size_of(std::string_view table_name) const;
    // The positions of `tables` in join_order's order (smallest noisy count
    // first, absent names last), for callers that build the result themselves.
    [[gnu::visibility("hidden")]] std::vector<std::size_t> join_order_indices(
        const std::vector<std::string_view>& tables) const;

private:
    using SizeMap = std::unordered_map<std::string, long long>;

    template <typename Catalog>
    [[gnu::visibility("hidden")]] void load_catalog(const Catalog& catalog);

    double epsilon_;
    SizeMap size_map_;
    MinHeap heap_;
};

}  // namespace dp
