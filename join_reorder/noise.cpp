#include "join_reorder/noise.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "common/saturate.hpp"

namespace dp {

// Internal linkage on purpose: only this file draws from the engine.
static std::mt19937_64& rng() {
    static std::mt19937_64 gen = [] {
        // libstdc++'s default token may use RDRAND; ask for the system's
        // entropy device by name.
        std::random_device device("/dev/urandom");
        const std::uint32_t seed = static_cast<std::uint32_t>(device());
        return std::mt19937_64(static_cast<std::uint64_t>(seed));
    }();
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
    return saturating_llong(std::fmax(std::round(value), 0.0));
}

}  // namespace dp
