// min / median / max of repeated measurements, for the figures a benchmark prints.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

struct Summary {
    double min = 0, median = 0, max = 0;
    std::size_t runs = 0;

    static Summary of(std::vector<double> v) {
        Summary s;
        s.runs = v.size();
        if (v.empty()) return s;
        std::sort(v.begin(), v.end());
        s.min = v.front();
        s.max = v.back();
        const std::size_t m = v.size() / 2;
        s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
        return s;
    }

    // "label  median (min .. max)" with the given printf format for each number.
    void print(std::FILE* out, const char* label, const char* fmt, const char* unit) const {
        std::string f = std::string("  %-44s ") + fmt + " %s   (min " + fmt + ", max " + fmt + ", %zu runs)\n";
        std::fprintf(out, f.c_str(), label, median, unit, min, max, runs);
    }
};

// The p-th percentile (0..100) of a sorted vector, nearest rank.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<std::size_t>(rank, 1), sorted.size());
    return sorted[rank - 1];
}
