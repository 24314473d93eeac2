#pragma once
// The native floor of TableSizeEstimator.load: the same per-pair work on the
// same structures (fold, one noise draw, map insert, heap push), driven from
// C++ with no Python in the loop, and the parts of that work timed one by one.
// Shared by the _bench_floor module (for interleaved rounds beside the Python
// contenders) and the native_load_floor program (for the breakdown and for
// profilers that should see no interpreter).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "join_reorder/table_size_estimator.hpp"

namespace native_floor {

using Catalog = std::vector<std::pair<std::string, long long>>;

// The benchmark's catalog (bench/workloads.py: catalog): "Table_%07d" names
// with counts (i * 7919) % 1000003.
Catalog make_catalog(std::size_t count);

// One estimator loading the same catalog again and again, as the Python
// benchmark does: each load also frees what the previous one stored.
class Reload {
public:
    explicit Reload(std::size_t count);
    void load() { estimator_.load(catalog_); }
    std::size_t size() const { return catalog_.size(); }

private:
    Catalog catalog_;
    dp::TableSizeEstimator estimator_;
};

// Seconds per pair of each part of load over `count` pairs, median of
// `rounds` rounds: "load" (reused estimator), "fresh" (a new estimator, its
// destruction not timed), "fold", "draw", "map" (insert_or_assign of folded
// keys into a cleared map), "heap" (pushes into a new heap).
std::vector<std::pair<std::string, double>> breakdown(std::size_t count, int rounds);

}  // namespace native_floor
