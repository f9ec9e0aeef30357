/*
 * Picks quantiles from a sorted copy of the samples.
 */
#pragma once

#include <algorithm>
#include <vector>

// The q-quantile (0..1) of the samples.
inline double Quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Rounds to the nearest rank: ten samples at 0.5 give index 5.
    const auto index = static_cast<std::size_t>(q * double(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}
