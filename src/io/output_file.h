#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace linreg {

/// A file that appears at its destination whole or not at all: it is written to a
/// temporary file beside the destination, which commit() renames over it. Until then an
/// existing file there stays as it was, and a file never committed is removed; a program that
/// a signal may end removes them in its handler with removeTemporaryFiles.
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
  int slot_ = -1;  // in the table the signal handler reads, or -1
};

/// Removes the temporary file of every OutputFile not yet committed or destroyed. Safe in a
/// signal handler, on any thread.
void removeTemporaryFiles();

/// A file that a command reads or writes, as a message names it.
struct NamedFile {
  std::string role;  ///< "--model", "the data", ...
  std::string path;  ///< as given; empty or "-" for none on disk
};

/// Throws FileError if an output is the same file as an input or as an earlier output:
/// one file by device and inode, or, for outputs not there yet, one name in one directory.
void refuseSameFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

}  // namespace linreg
