#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <utility>

namespace linreg {

/// The file at `path`, opened for reading. Throws FileError for a directory (which would
/// otherwise open, and read as an empty file) or a file that cannot be opened.
[[nodiscard]] std::unique_ptr<std::istream> openFile(const std::string& path);

/// The file at `path` as openFile opens it, or standard input for "-".
[[nodiscard]] std::unique_ptr<std::istream> openInput(const std::string& path);

/// Bytes that can be read at any offset, by several threads at once.
class OffsetInput {
 public:
  OffsetInput() = default;
  virtual ~OffsetInput() = default;
  OffsetInput(const OffsetInput&) = delete;
  OffsetInput& operator=(const OffsetInput&) = delete;

  /// How many bytes it held when it was opened.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  /// Reads up to `count` bytes at `offset` into `to`; fewer only where the input ends. Throws
  /// FileError where reading fails.
  virtual std::size_t readAt(std::uint64_t offset, char* to, std::size_t count) const = 0;
};

/// The regular file at `path`, opened to be read at offsets; null for "-" and for anything
/// else that is not a regular file (a pipe, a device), which only a stream reads. Throws
/// FileError for a file that cannot be opened.
[[nodiscard]] std::unique_ptr<OffsetInput> openAtOffsets(const std::string& path);

/// Text in memory, read at offsets as a file would be.
class TextAtOffsets : public OffsetInput {
 public:
  explicit TextAtOffsets(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::uint64_t size() const override { return text_.size(); }
  std::size_t readAt(std::uint64_t offset, char* to, std::size_t count) const override;

 private:
  std::string text_;
};

/// What a file that a command reads was when it began to, so that a file that changes while it
/// is read (rotated, truncated, appended to, replaced) is not taken for data: the size, the
/// modification time and the inode, of a regular file; nothing of standard input or a pipe.
class InputSnapshot {
 public:
  explicit InputSnapshot(const std::string& path);

  /// Throws FileError, naming the file, if it is not now as it was.
  void requireUnchanged() const;

 private:
  std::string path_;
  bool regular_ = false;
  long long size_ = 0;
  long long inode_ = 0;
  long long seconds_ = 0;
  long long nanoseconds_ = 0;
};

/// All that is left of `in`, read from `path` (named in the FileError if reading fails).
[[nodiscard]] std::string readAll(std::istream& in, const std::string& path);

}  // namespace linreg
