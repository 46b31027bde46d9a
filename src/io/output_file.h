#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace linreg {

/// A file that appears at its destination whole or not at all: it is written to a
/// temporary file beside the destination, which commit() renames over it. Until then an
/// existing file there stays as it was, and a file never committed is removed.
class OutputFile {
 public:
  /// Creates the temporary file, so that a destination that cannot be written fails
  /// before any work is done. Throws FileError naming `path`.
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Appends `text`; errors surface at commit().
  void write(std::string_view text);

  /// Makes the written text the destination's content. Throws FileError.
  void commit();

  /// Where the file goes.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace linreg
