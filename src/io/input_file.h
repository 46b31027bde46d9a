#pragma once

#include <istream>
#include <memory>
#include <string>

namespace linreg {

/// The file at `path`, opened for reading. Throws FileError for a directory (which would
/// otherwise open, and read as an empty file) or a file that cannot be opened.
[[nodiscard]] std::unique_ptr<std::istream> openFile(const std::string& path);

/// The file at `path` as openFile opens it, or standard input for "-".
[[nodiscard]] std::unique_ptr<std::istream> openInput(const std::string& path);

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
