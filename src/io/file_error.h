#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace linreg {

/// A problem with a file the user named: the message reads "SOURCE:LINE: what", or
/// "SOURCE: what" where no line applies.
class FileError : public std::runtime_error {
 public:
  /// `line` counts from 1; 0 leaves it out of the message.
  FileError(const std::string& source, long line, const std::string& what);

  /// A message about more than one file, whole.
  explicit FileError(const std::string& message);

  /// The line it names (0 for none), and what it says of it.
  [[nodiscard]] long line() const { return line_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

 private:
  long line_ = 0;
  std::string detail_;
};

/// `text` in double quotes for a message: cut to 40 characters (on a UTF-8 boundary, with
/// "..." after it), and with control characters escaped so the message stays on one line.
[[nodiscard]] std::string quoteText(std::string_view text);

}  // namespace linreg
