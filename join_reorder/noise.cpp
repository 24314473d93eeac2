#include "join_reorder/noise.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include "common/saturate.hpp"
#include "common/seeded_engine.hpp"

namespace dp {

// Internal linkage on purpose: only this file draws from the engine.
// Created once, thread-safely, by the first call; if reading the key throws,
// `gen` stays uninitialised and the next call reads the device again.
static common::SeededEngine& rng() {
    static common::SeededEngine gen;
    return gen;
}

double laplace_sample(double scale) {
    if (!(scale > 0.0)) {
        throw std::invalid_argument("laplace_sample: scale must be > 0");
    }
    std::uniform_real_distribution<double> uniform(1e-10, 1.0);
    const double u = uniform(rng());
    return std::fabs(scale * std::log(1.0 - u));
}

long long noisy_count(long long true_count, double epsilon, double sensitivity) {
    if (!(epsilon > 0.0)) {
        throw std::invalid_argument("noisy_count: epsilon must be > 0");
    }
    const double scale = sensitivity / epsilon;
    const double sample = laplace_sample(scale);
    const double value = static_cast<double>(true_count) + sample;
    return common::saturating_llong(std::fmax(std::round(value), 0.0));
}

}  // namespace dp
