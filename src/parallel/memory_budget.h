// How much memory this process may still take, read from the system at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linreg {

/// The bytes a process may still take, and what bounds them, for messages ("the address-space
/// limit (RLIMIT_AS) of 512 MiB").
struct MemoryBudget {
  std::uint64_t bytes = 0;
  std::string limit;
};

/// The least of: the address-space limit (RLIMIT_AS) less the address space in use, the
/// cgroup's memory.max (v2, or v1's memory.limit_in_bytes) less its use, along the cgroup's
/// ancestors too, and the system's MemAvailable. Tests force a budget with the environment's
/// LINREG_TEST_MEMORY_BUDGET (bytes), which then bounds it alone.
[[nodiscard]] MemoryBudget memoryBudget();

namespace internal {

/// What bounds the process's memory; nothing where there is no such bound.
struct MemoryLimits {
  std::optional<std::uint64_t> addressSpace;  ///< RLIMIT_AS
  std::uint64_t addressSpaceUsed = 0;         ///< the process's address space now
  std::optional<std::uint64_t> cgroupRoom;    ///< the cgroup's limit less its use
  std::optional<std::uint64_t> cgroupLimit;   ///< that limit, for the message
  std::optional<std::uint64_t> available;     ///< MemAvailable
  std::optional<std::uint64_t> forced;        ///< LINREG_TEST_MEMORY_BUDGET
};

/// The least room the limits leave, and which one it is; unbounded (UINT64_MAX) where none is
/// known.
[[nodiscard]] MemoryBudget leastOf(const MemoryLimits& limits);

/// MemAvailable's bytes in /proc/meminfo's text; nothing where it has none.
[[nodiscard]] std::optional<std::uint64_t> memAvailable(std::string_view meminfo);

/// A cgroup memory file's bytes (memory.max, memory.current, v1's limit_in_bytes); nothing
/// for "max" and for text that is not a number.
[[nodiscard]] std::optional<std::uint64_t> cgroupBytes(std::string_view text);

/// `bytes` in MiB, or GiB from 10 GiB on, for messages ("700 MiB").
[[nodiscard]] std::string formatBytes(std::uint64_t bytes);

}  // namespace internal

}  // namespace linreg
