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

/// All that is left of `in`, read from `path` (named in the FileError if reading fails).
[[nodiscard]] std::string readAll(std::istream& in, const std::string& path);

}  // namespace linreg
