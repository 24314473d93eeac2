#include "sql_shaping/truncated_laplace.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

#include "common/saturate.hpp"
#include "common/seeded_engine.hpp"

namespace {

// This module's own engine, never shared with the join-reorder module.
// Created once, thread-safely, by the first call; if reading the key throws,
// `gen` stays uninitialised and the next call reads the device again.
common::SeededEngine& rng() {
    static common::SeededEngine gen;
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
    common::SeededEngine& gen = rng();

    // The shift, evaluated step by step in this order so the doubles are
    // exactly those of the formula as written. src/ruvadarada_sql/_mechanism.py
    // repeats this arithmetic and the bounds of the uniform draw below to
    // compute the exact law it charges: a change here must be made there too.
    const double q = epsilon / sensitivity;
    const double x = std::exp(q);
    const double s = x + 1.0;
    const double p = s * delta;
    const double l = std::log(p);
    const double m = l * sensitivity;
    const double n = m / epsilon;
    const double eta0 = sensitivity - n;
    const double beta = sensitivity / epsilon;  // its own division, not derived from q

    // |u| <= 0.499999999999 keeps the logarithm's argument away from zero.
    // The same bound is _W in src/ruvadarada_sql/_mechanism.py: change both.
    std::uniform_real_distribution<double> uniform(-0.5 + 1e-12, 0.5 - 1e-12);
    const double u = uniform(gen);
    const double g = std::log(1.0 - 2.0 * std::fabs(u));
    const double eta = eta0 - beta * std::copysign(g, u);
    const double clamped = std::fmax(eta, 0.0);  // a NaN eta becomes 0
    return common::saturating_llong(std::round(clamped));
}
