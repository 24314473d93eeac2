#include "join_reorder/table_size_estimator.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "join_reorder/noise.hpp"

namespace dp {

namespace {

// Folds the ASCII capitals A-Z only, whatever the process locale, so a stored
// name stays valid UTF-8 and look-ups do not depend on the locale.
void fold_ascii_into(std::string& out, const std::string& name) {
    out.assign(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

// The stored count of `name` after folding, or -1 when absent. `scratch`
// holds the folded key, so a caller looking up many names reuses one buffer.
long long find_noisy(const std::unordered_map<std::string, long long>& sizes,
                     const std::string& name, std::string& scratch) {
    fold_ascii_into(scratch, name);
    const auto found = sizes.find(scratch);
    return found == sizes.end() ? -1 : found->second;
}

}  // namespace

TableSizeEstimator::TableSizeEstimator(double epsilon) : epsilon_(epsilon) {
    if (!(epsilon > 0.0)) {
        throw std::invalid_argument("TableSizeEstimator: epsilon must be > 0");
    }
}

void TableSizeEstimator::load(const std::vector<std::pair<std::string, long long>>& catalog) {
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

long long TableSizeEstimator::noisy_size(const std::string& table_name) const {
    std::string key;
    return find_noisy(size_map_, table_name, key);
}

std::vector<std::string> TableSizeEstimator::join_order(const std::vector<std::string>& tables) const {
    // Each name's key is computed once; the keys cannot change during a call.
    std::vector<std::pair<long long, std::size_t>> keyed;
    keyed.reserve(tables.size());
    std::string key;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const long long size = find_noisy(size_map_, tables[i], key);
        keyed.emplace_back(size < 0 ? std::numeric_limits<long long>::max() : size, i);
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    ordered.reserve(tables.size());
    for (const auto& entry : keyed) {
        ordered.push_back(tables[entry.second]);
    }
    return ordered;
}

std::vector<TableEntry> TableSizeEstimator::heap_snapshot() const { return heap_.snapshot(); }

std::size_t TableSizeEstimator::table_count() const { return size_map_.size(); }

double TableSizeEstimator::epsilon() const { return epsilon_; }

}  // namespace dp
