#pragma once
// One-sided Laplace noise for catalog row counts.
//
// Every draw comes from one process-wide ChaCha20 engine
// (common/seeded_engine.hpp), created on the first draw and keyed with 256
// bits read from /dev/urandom. Nothing exposes its key. It takes a new key
// from the device on the first draw in a forked child, and before its block
// counter would wrap. If the device cannot be read in full, that draw throws
// std::runtime_error and the next draw tries again. Callers serialise draws
// themselves (from Python, the interpreter lock does it).

namespace dp {

// The magnitude of a Laplace(0, scale) variate, i.e. an exponential variate
// with mean `scale`: always > 0, +inf for an infinite scale.
// Throws std::invalid_argument unless scale > 0 (NaN included); nothing is
// drawn then.
double laplace_sample(double scale);

// true_count + laplace_sample(sensitivity / epsilon), rounded half away from
// zero, clamped at 0, saturating at 2^63 - 1. Never below a non-negative
// true_count (up to 2^53, where doubles stop being exact).
// Throws std::invalid_argument unless epsilon > 0, and (from laplace_sample)
// unless the resulting scale is > 0.
long long noisy_count(long long true_count, double epsilon, double sensitivity);

}  // namespace dp
