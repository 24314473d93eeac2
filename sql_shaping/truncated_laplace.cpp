#include "sql_shaping/truncated_laplace.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include "common/saturate.hpp"
#include "common/seeded_engine.hpp"

namespace {

// This module's own engine, never shared with the join-reorder module.
std::mt19937_64& rng() {
    static std::mt19937_64 gen = common::seeded_engine();
    return gen;
}

}  // namespace

long long ruvadarada_truncated_laplace(double epsilon, double delta, double sensitivity) {
    if (!(epsilon > 0.0)) {
        throw std::invalid_argument("truncated_laplace: epsilon must be > 0");
    }
    if (!(delta > 0.0 && delta < 1.0)) {
        throw std::invalid_argument("truncated_laplace: delta must be in (0, 1)");
    }
    if (!(sensitivity > 0.0)) {
        throw std::invalid_argument("truncated_laplace: sensitivity must be > 0");
    }
    std::mt19937_64& gen = rng();

    // The shift and scale depend on the arguments alone; a pipeline calls with
    // the same budget over and over, so the last ones are kept (under the same
    // serialisation as the engine). Evaluated step by step, in this order, so
    // the doubles are exactly those of the formula as written.
    struct Shift {
        double epsilon, delta, sensitivity, eta0, beta;
    };
    static Shift last{0.0, 0.0, 0.0, 0.0, 0.0};  // no valid call has epsilon 0
    if (!(last.epsilon == epsilon && last.delta == delta && last.sensitivity == sensitivity)) {
        const double q = epsilon / sensitivity;
        const double x = std::exp(q);
        const double s = x + 1.0;
        const double p = s * delta;
        const double l = std::log(p);
        const double m = l * sensitivity;
        const double n = m / epsilon;
        last = Shift{epsilon, delta, sensitivity, sensitivity - n, sensitivity / epsilon};
    }
    const double eta0 = last.eta0;
    const double beta = last.beta;

    // |u| <= 0.499999999999 keeps the logarithm's argument away from zero.
    std::uniform_real_distribution<double> uniform(-0.5 + 1e-12, 0.5 - 1e-12);
    const double u = uniform(gen);
    const double g = std::log(1.0 - 2.0 * std::fabs(u));
    const double eta = eta0 - beta * std::copysign(g, u);
    const double clamped = std::fmax(eta, 0.0);  // a NaN eta becomes 0
    return common::saturating_llong(std::round(clamped));
}
