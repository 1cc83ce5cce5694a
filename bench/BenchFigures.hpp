#pragma once

// What the hand-timed benchmark programs print: percentiles of their samples and the machine's
// load, which on a shared machine decides how far a figure can be trusted.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

namespace corvagate::bench {

struct Figures {
    double median = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};

inline Figures figuresOf(std::vector<double> samples) {
    Figures figures;
    figures.count = samples.size();
    if (samples.empty()) return figures;
    std::sort(samples.begin(), samples.end());
    const auto at = [&samples](double fraction) {
        return samples[std::min(samples.size() - 1,
                                static_cast<std::size_t>(fraction * static_cast<double>(samples.size())))];
    };
    figures.median = at(0.5);
    figures.p99 = at(0.99);
    figures.max = samples.back();
    return figures;
}

// The time `work` takes, in `Unit`s of a second (std::micro, std::milli).
template <class Unit, class F>
double elapsed(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<F>(work)();
    return std::chrono::duration<double, Unit>(std::chrono::steady_clock::now() - start).count();
}

// The first `averages` load averages (1, 5 and 15 minutes), separated by blanks.
inline std::string loadAverage(int averages = 3) {
    std::ifstream file("/proc/loadavg");
    std::string text;
    for (int index = 0; index < averages; ++index) {
        std::string value;
        file >> value;
        text += index == 0 ? value : " " + value;
    }
    return text;
}

}  // namespace corvagate::bench
