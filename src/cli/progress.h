#pragma once

#include <chrono>

namespace linreg {

/// A one-line indicator on standard error of how far training has come, for runs long
/// enough to wonder about: it appears after about a second, is redrawn at most ten
/// times a second, and is wiped when training ends. It shows nothing unless enabled.
class Progress {
 public:
  Progress(long long total, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Notes that `done` of the iterations have run.
  void update(long long done);

  /// Wipes the line, so that what is printed next starts clean; the next update redraws it.
  void hide();

  /// Wipes the line for good.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(long long done, double elapsed);

  long long total_;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  long long nextLook_ = 1;
};

}  // namespace linreg
