// native_load_floor: TableSizeEstimator.load with no Python in the loop.
//
//   native_load_floor [--rounds R] COUNT...     JSON: seconds per pair of each
//                                               part, allocations per pair
//   native_load_floor --repeat K COUNT          K reloads of one catalog and
//                                               nothing else, for valgrind
//                                               (run K and 0, subtract)

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "native_load.hpp"

namespace {

// Counts every call of the replaced global operator new below, made by any code in this program,
// containers included. main compares it before and after one load.
std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, so a zero-size request asks for one byte, keeping new's rule that
    // a successful call returns a non-null pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Both forms of delete release with free, to match the malloc above; the sized form ignores the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
    int rounds = 7;
    // -1 means no --repeat was given. --repeat 0 still builds the catalog and loads it once in
    // Reload's constructor, which is the baseline run to subtract.
    long repeat = -1;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::atol(argv[++i]);
        } else {
            // Any other argument is read as a count; text that is not a number gives 0.
            counts.push_back(std::strtoull(argv[i], nullptr, 10));
        }
    }
    if (counts.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: native_load_floor [--rounds R | --repeat K] COUNT...\n");
        return 2;
    }
    if (repeat >= 0) {
        native_floor::Reload reload(counts.front());
        for (long k = 0; k < repeat; ++k) {
            reload.load();
        }
        return 0;
    }
    std::printf("{");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        const std::size_t count = counts[c];
        native_floor::Reload reload(count);
        // Counted over exactly one load of an already-loaded estimator, so the previous load's
        // storage is freed too. For example, 3000 allocations over 1000 pairs print 3.000.
        const std::size_t before = allocations;
        reload.load();
        const double per_pair =
            static_cast<double>(allocations - before) / static_cast<double>(count);
        // The separator goes only before the second and later counts, which keeps the printed
        // object valid JSON.
        std::printf("%s\"%zu\": {\"allocations_per_pair\": %.3f", c ? ", " : "", count, per_pair);
        for (const auto& [part, seconds] : native_floor::breakdown(count, rounds)) {
            std::printf(", \"%s\": %.4g", part.c_str(), seconds);
        }
        std::printf("}");
    }
    std::printf("}\n");
    return 0;
}
