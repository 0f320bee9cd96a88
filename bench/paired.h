// Paired measurement of two sides: samples of each side alternate, one after the other, so
// that load which comes and goes on a shared machine falls on both sides alike, and the order
// within a pair alternates too (A B, B A, ...), so that neither side always runs first, with
// the caches as the other left them; the figure is the median of the per-pair ratios, which
// one slow sample cannot move.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tarvimo::bench {

struct PairedResult {
  double medianRatio = 0;  // a's time over b's, the median of the pairs
  double medianA = 0;      // seconds per call
  double medianB = 0;
};

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times `batch` calls of a and `batch` calls of b, `pairs` times, a first in every other pair.
inline PairedResult MeasurePaired(const std::function<void()>& a, const std::function<void()>& b,
                                  int pairs, int batch) {
  auto time = [batch](const std::function<void()>& side) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) side();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / batch;
  };
  std::vector<double> ratios, timesA, timesB;
  for (int pair = 0; pair < pairs; ++pair) {
    if (pair % 2 == 0) {
      timesA.push_back(time(a));
      timesB.push_back(time(b));
    } else {
      timesB.push_back(time(b));
      timesA.push_back(time(a));
    }
    ratios.push_back(timesA.back() / timesB.back());
  }
  return {Median(ratios), Median(timesA), Median(timesB)};
}

}  // namespace tarvimo::bench
