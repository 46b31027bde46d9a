#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace linreg {

/// A file that a command writes, appearing whole or not at all once the command has done
/// everything else. Where it goes decides how:
/// - a regular file, or a path where nothing is yet: a temporary file beside it, renamed over
///   it at commit, so that until then a file there stays as it was;
/// - a symbolic link: the file it leads to, as above (the link stays a link);
/// - anything else that exists there (a FIFO, a character device): written in place at
///   commit, with no file beside it;
/// - "-": standard output, at commit.
/// What goes in place or to standard output waits in an anonymous temporary file until then.
/// A file never committed leaves nothing behind; a program that a signal may end removes the
/// temporary files in its handler with removeTemporaryFiles.
class OutputFile {
 public:
  /// Opens the file's temporary, so that a destination that cannot be written fails before any
  /// work is done. Throws FileError naming `path`.
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Appends `text`; errors surface at commit().
  void write(std::string_view text);

  /// Makes the written text the destination's content. Throws FileError.
  void commit();

  /// Where the file goes, as given.
  [[nodiscard]] const std::string& path() const { return path_; }

  /// Whether it goes to standard output.
  [[nodiscard]] bool toStandardOutput() const { return kind_ == Kind::standardOutput; }

 private:
  friend void commitTogether(std::initializer_list<OutputFile*> files);
  enum class Kind { replaced, inPlace, standardOutput };

  /// Writes out and closes the temporary, the step of commit() that a full disk fails.
  void finishWriting();
  /// The rest of commit(): the rename, or the copy in place.
  void publish();

  std::string path_;
  std::string destination_;  // path_ with its links followed
  Kind kind_ = Kind::replaced;
  std::string temporary_;  // beside the destination, for a replaced file
  std::FILE* file_ = nullptr;
  int slot_ = -1;  // in the table the signal handler reads, or -1
  bool written_ = false;
};

/// Commits every file given (null ones skipped): all are written out first, then those that go
/// in place or to standard output are copied there, and last the others renamed into place, so
/// that a failure to write any of them (a full disk, a device that refuses) changes no file.
void commitTogether(std::initializer_list<OutputFile*> files);

/// Removes the temporary file of every OutputFile not yet committed or destroyed. Safe in a
/// signal handler, on any thread.
void removeTemporaryFiles();

/// A file that a command reads or writes, as a message names it.
struct NamedFile {
  std::string role;  ///< "--model", "the data", ...
  std::string path;  ///< as given; empty for none, "-" for standard input or output
};

/// Throws FileError if an output is the same file as an input or as an earlier output: one
/// file by device and inode, or, for outputs not there yet, one name in one directory; or if
/// two outputs are both standard output.
void refuseSameFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

}  // namespace linreg
