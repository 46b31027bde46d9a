/*
 * Estimates the time left from the average pace so far and keeps it on one line of standard error,
 * rewritten in place with carriage returns. update decides when a redraw is due and draw prints
 * it; shown_ tells hide whether there is a line to wipe, so the destructor's second finish writes
 * nothing.
 */
#include "cli/progress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace linreg {

// A total of 0 disables the indicator, which also keeps draw from dividing by it.
Progress::Progress(long long total, bool enabled)
    : total_(total), enabled_(enabled && total > 0), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::hide() {
  if (shown_) std::fprintf(stderr, "\r%*s\r", 72, "");
  shown_ = false;
}

void Progress::finish() {
  hide();
  enabled_ = false;
}

void Progress::update(long long done) {
  // The clock is read about twenty times a second, however short an iteration is.
  if (!enabled_ || done < nextLook_) return;
  const Clock::time_point now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double perSecond = static_cast<double>(done) / std::max(elapsed, 1e-9);
  // At 4000 iterations a second the next look comes 200 later. The cap keeps the cast in range
  // when almost no time has passed.
  nextLook_ = done + std::max(1LL, static_cast<long long>(std::min(perSecond / 20.0, 1e9)));
  if (elapsed < 1.0 || (shown_ && now - lastDraw_ < std::chrono::milliseconds(100))) return;
  lastDraw_ = now;
  draw(done, elapsed);
}

void Progress::draw(long long done, double elapsed) {
  const double fraction = static_cast<double>(done) / static_cast<double>(total_);
  // 30 of 120 iterations in 10 s: 10 * 0.75 / 0.25 leaves 30 s.
  const double left = fraction > 0 ? elapsed * (1.0 - fraction) / fraction : 0.0;
  const auto seconds = static_cast<long>(std::lround(left));
  std::array<char, 32> eta{};
  if (seconds >= 3600) {
    std::snprintf(eta.data(), eta.size(), "%ld h %02ld min", seconds / 3600, seconds / 60 % 60);
  } else if (seconds >= 60) {
    std::snprintf(eta.data(), eta.size(), "%ld min %02ld s", seconds / 60, seconds % 60);
  } else {
    std::snprintf(eta.data(), eta.size(), "%ld s", seconds);
  }
  std::fprintf(stderr, "\rtraining: %lld of %lld iterations (%d%%), about %s left   ", done, total_,
               static_cast<int>(fraction * 100.0), eta.data());
  std::fflush(stderr);
  shown_ = true;
}

}  // namespace linreg
