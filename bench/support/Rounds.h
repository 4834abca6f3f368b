#pragma once
// Figures of rounds run in turn with a reference: the best and the median.
#include <algorithm>
#include <vector>

inline double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

inline double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
