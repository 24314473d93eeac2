#pragma once
// The SQL-shaping module's noise: the truncated Laplace mechanism.
//
// Every draw comes from this module's own process-wide ChaCha20 engine
// (common/seeded_engine.hpp; never the join-reorder module's), created on the
// first draw that passes the checks and keyed with 256 bits read from
// /dev/urandom. It takes a new key on the first draw in a forked child, and
// before its block counter would wrap. If the device cannot be read in full,
// that draw throws std::runtime_error and the next draw tries again. Callers
// serialise draws themselves (from Python, the interpreter lock does it).

// One draw of the truncated Laplace mechanism: a Laplace(sensitivity/epsilon)
// variate centred at the shift eta_0 = sensitivity - ln((e^(epsilon/sensitivity) + 1)
// * delta) * sensitivity / epsilon, clamped at 0, rounded half away from zero,
// saturating at 2^63 - 1. Checks epsilon > 0, then 0 < delta < 1, then
// sensitivity > 0 (std::invalid_argument); a rejected call draws nothing.
long long ruvadarada_truncated_laplace(double epsilon, double delta, double sensitivity);
