#pragma once

#include <mutex>

#include "design/design.h"

namespace linreg::internal {

/// A solver's hold on a design's packed copy and team, for the length of one fit: one fit at
/// a time uses them, and fits of one design from several threads take turns.
class DesignAccess {
 public:
  explicit DesignAccess(const Design& design);

  [[nodiscard]] const PackedRows& packed() const;
  [[nodiscard]] ThreadTeam& team() const;

 private:
  Design::Parts& parts_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace linreg::internal
