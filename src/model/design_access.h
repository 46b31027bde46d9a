#pragma once

#include <mutex>

#include "model/design.h"

namespace linreg {

/// A solver's hold on a design's packed copy and team, for the length of one fit.
class Design::Access {
 public:
  explicit Access(const Design& design);

  [[nodiscard]] const PackedRows& packed() const;
  [[nodiscard]] ThreadTeam& team() const;

 private:
  Design::Parts& parts_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace linreg
