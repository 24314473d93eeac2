#include "join_reorder/table_size_estimator.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "join_reorder/noise.hpp"

namespace dp {

namespace {

// Copies `size` bytes from `from` to `to` (the same buffer, or two that do
// not overlap), folding the ASCII capitals A-Z only, whatever the process
// locale, so a stored name stays valid UTF-8 and look-ups do not depend on
// the locale. Eight bytes at a time: a byte is a capital when its high bit is
// clear and its low seven bits are in 0x41..0x5A, found by two carry-free
// additions; its 0x20 bit is then set. The last word may overlap the one
// before it (the fold is idempotent).
void fold_ascii(const char* from, char* to, std::size_t size) {
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = from[i];
            to[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return;
    }
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const auto fold_word = [from, to](std::size_t at) {
        std::uint64_t word;
        std::memcpy(&word, from + at, 8);
        const std::uint64_t low7 = word & (0x7f * ones);
        const std::uint64_t from_a = low7 + (0x80 - 'A') * ones;      // high bit: >= 'A'
        const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * ones;  // high bit: > 'Z'
        word |= (from_a & ~past_z & ~word & (0x80 * ones)) >> 2;
        std::memcpy(to + at, &word, 8);
    };
    for (std::size_t at = 0; at + 8 < size; at += 8) {
        fold_word(at);
    }
    fold_word(size - 8);
}

// `name` folded into `out`, which keeps its buffer between calls.
void fold_ascii_into(std::string& out, std::string_view name) {
    out.resize(name.size());
    fold_ascii(name.data(), out.data(), name.size());
}

}  // namespace

TableSizeEstimator::TableSizeEstimator(double epsilon) : epsilon_(epsilon) {
    if (!(epsilon > 0.0)) {
        throw std::invalid_argument("TableSizeEstimator: epsilon must be > 0");
    }
}

template <typename Catalog>
void TableSizeEstimator::load_catalog(const Catalog& catalog) {
    // clear() and fresh nodes, not the previous load's nodes taken out with
    // extract(): extracting a node updates the bucket array at two places
    // that hash to anywhere in it, which costs more than freeing the node and
    // allocating a new one (bench/floor: 2x at 10^5 entries, 2.5x at 10^6).
    size_map_.clear();
    heap_ = MinHeap{};
    size_map_.reserve(catalog.size());
    heap_.reserve(catalog.size());
    std::string key;
    for (const auto& [name, true_count] : catalog) {
        fold_ascii_into(key, name);
        const long long noisy = noisy_count(true_count, epsilon_, 1.0);
        size_map_.insert_or_assign(key, noisy);
        heap_.push(TableEntry{key, noisy});
    }
}

void TableSizeEstimator::load(const std::vector<std::pair<std::string, long long>>& catalog) {
    load_catalog(catalog);
}

void TableSizeEstimator::load_views(
    const std::vector<std::pair<std::string_view, long long>>& catalog) {
    load_catalog(catalog);
}

long long TableSizeEstimator::noisy_size_of(std::string_view table_name) const {
    std::string key(table_name);
    fold_ascii(key.data(), key.data(), key.size());
    const auto found = size_map_.find(key);
    return found == size_map_.end() ? -1 : found->second;
}

long long TableSizeEstimator::noisy_size(const std::string& table_name) const {
    return noisy_size_of(table_name);
}

std::vector<std::size_t> TableSizeEstimator::join_order_indices(
    const std::vector<std::string_view>& tables) const {
    // Each name's key is computed once; the keys cannot change during a call.
    std::vector<std::pair<long long, std::size_t>> keyed;
    keyed.reserve(tables.size());
    std::string key;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        fold_ascii_into(key, tables[i]);
        const auto found = size_map_.find(key);
        keyed.emplace_back(
            found == size_map_.end() ? std::numeric_limits<long long>::max() : found->second, i);
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> order;
    order.reserve(keyed.size());
    for (const auto& entry : keyed) {
        order.push_back(entry.second);
    }
    return order;
}

std::vector<std::string> TableSizeEstimator::join_order(
    const std::vector<std::string>& tables) const {
    const std::vector<std::string_view> views(tables.begin(), tables.end());
    std::vector<std::string> ordered;
    ordered.reserve(tables.size());
    for (const std::size_t index : join_order_indices(views)) {
        ordered.push_back(tables[index]);
    }
    return ordered;
}

std::vector<TableEntry> TableSizeEstimator::heap_snapshot() const { return heap_.snapshot(); }

std::size_t TableSizeEstimator::table_count() const { return size_map_.size(); }

double TableSizeEstimator::epsilon() const { return epsilon_; }

}  // namespace dp
