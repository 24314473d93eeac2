/*
 * Builds the benchmark's catalog, keeps an estimator that reloads it, and times the parts of a
 * load one at a time. breakdown makes one catalog and its folded keys up front, then hands each
 * part to median_seconds with its own untimed preparation and divides the median by the pair
 * count. Because the keys are folded before any timing, the map and heap parts measure insertion
 * alone. The state the lambdas capture by reference (key, sink, total, map, heap) lives across all
 * rounds of its part.
 */
#include "native_load.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <unordered_map>

#include "join_reorder/min_heap.hpp"
#include "join_reorder/noise.hpp"

namespace native_floor {

namespace {

// Used both by Reload's estimator and by the draw part, so every timed part uses the same epsilon.
constexpr double epsilon = 1.0;  // bench/workloads.py: EPSILON

// The estimator's fold (A-Z only), into a reused buffer.
void fold_into(std::string& out, const std::string& name) {
    // resize reuses the buffer's existing capacity, so a reused `out` that is already large enough
    // costs no allocation per call.
    out.resize(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Branch-free fold: c - 'A' as an unsigned char is below 26 only for 'A' to 'Z' ('T' gives
        // 19, 'a' gives 32, '0' wraps to 239). Only those bytes get 32 added, and every other
        // byte, including the bytes of UTF-8 sequences, is copied unchanged.
        out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    }
}

// keys[i] is the folded form of catalog[i].first, so the map and heap parts can pair a key with
// its count by index.
std::vector<std::string> folded_names(const Catalog& catalog) {
    std::vector<std::string> keys(catalog.size());
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        fold_into(keys[i], catalog[i].first);
    }
    return keys;
}

// Median seconds of `run` over `rounds` rounds; `prepare` runs untimed first.
double median_seconds(int rounds, const std::function<void()>& prepare,
                      const std::function<void()>& run) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        // prepare runs before the clock starts, so setup such as a new estimator or a cleared map
        // stays out of the time.
        prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double>(stop - start).count());
    }
    // nth_element puts the median at index size/2 without sorting. With an even number of rounds
    // this is the upper middle value, for example index 2 of 4. main only passes rounds of 1 or
    // more, so times is never empty here.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace

Catalog make_catalog(std::size_t count) {
    Catalog catalog;
    catalog.reserve(count);
    char name[32];
    for (std::size_t i = 0; i < count; ++i) {
        // %07zu pads to seven digits, so i = 42 gives Table_0000042. Even the twenty digits of the
        // largest size_t fit in 32 bytes.
        std::snprintf(name, sizeof name, "Table_%07zu", i);
        // Counts stay below 1000003: i = 200 gives 1583800 % 1000003 = 583797.
        catalog.emplace_back(name, static_cast<long long>((i * 7919) % 1000003));
    }
    return catalog;
}

// catalog_ is declared before estimator_, so the catalog is built before the estimator that loads
// it in the body.
Reload::Reload(std::size_t count) : catalog_(make_catalog(count)), estimator_(epsilon) {
    estimator_.load(catalog_);  // so the first timed load frees a load, like every later one
}

std::vector<std::pair<std::string, double>> breakdown(std::size_t count, int rounds) {
    const Catalog catalog = make_catalog(count);
    const std::vector<std::string> keys = folded_names(catalog);
    const double n = static_cast<double>(count);
    const auto nothing = [] {};
    std::vector<std::pair<std::string, double>> parts;

    // Loaded once before timing, so every timed round replaces an earlier load, as Reload's does.
    dp::TableSizeEstimator reused(epsilon);
    reused.load(catalog);
    parts.emplace_back("load", median_seconds(rounds, nothing, [&] { reused.load(catalog); }) / n);

    // Each prepare assigns a new estimator, which destroys the previous one outside the timed
    // region; reset destroys the last one after timing.
    std::unique_ptr<dp::TableSizeEstimator> fresh;
    parts.emplace_back(
        "fresh", median_seconds(
                     rounds, [&] { fresh = std::make_unique<dp::TableSizeEstimator>(epsilon); },
                     [&] { fresh->load(catalog); }) /
                     n);
    fresh.reset();

    // key is reused across all pairs and rounds. Adding key[0] to sink makes the fold's result
    // used.
    std::string key;
    std::size_t sink = 0;
    parts.emplace_back("fold", median_seconds(rounds, nothing, [&] {
                                   for (const auto& pair : catalog) {
                                       fold_into(key, pair.first);
                                       sink += static_cast<unsigned char>(key[0]);
                                   }
                               }) / n);

    // Sum of all draws, read only by the check below.
    long long total = 0;
    parts.emplace_back("draw", median_seconds(rounds, nothing, [&] {
                                   for (const auto& pair : catalog) {
                                       total += dp::noisy_count(pair.second, epsilon, 1.0);
                                   }
                               }) / n);

    // prepare clears the map and reserves room for count keys, so each timed round inserts into an
    // empty map with its buckets already sized.
    std::unordered_map<std::string, long long> map;
    parts.emplace_back("map", median_seconds(
                                  rounds,
                                  [&] {
                                      map.clear();
                                      map.reserve(count);
                                  },
                                  [&] {
                                      for (std::size_t i = 0; i < count; ++i) {
                                          map.insert_or_assign(keys[i], catalog[i].second);
                                      }
                                  }) /
                                  n);

    // A new heap reserved for count entries each round, so the pushes never land on entries from
    // an earlier round.
    std::unique_ptr<dp::MinHeap> heap;
    parts.emplace_back("heap", median_seconds(
                                   rounds,
                                   [&] {
                                       heap = std::make_unique<dp::MinHeap>();
                                       heap->reserve(count);
                                   },
                                   [&] {
                                       for (std::size_t i = 0; i < count; ++i) {
                                           heap->push(dp::TableEntry{keys[i], catalog[i].second});
                                       }
                                   }) /
                                   n);
    if (sink == 42 && total == 42) {  // keeps the loops from being optimised away
        std::puts("");
    }
    return parts;
}

}  // namespace native_floor
