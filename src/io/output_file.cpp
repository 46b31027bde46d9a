#include "io/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/file_error.h"

namespace linreg {

namespace {

std::string reason() { return std::strerror(errno); }

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  // Beside the destination, so that the rename stays within one file system.
  const std::size_t slash = path_.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    throw FileError(path_, 0, "cannot write here: not a file name");
  }
  std::vector<char> pattern(directory.begin(), directory.end());
  const std::string tail = "." + name + ".tmp-XXXXXX";
  pattern.insert(pattern.end(), tail.begin(), tail.end());
  pattern.push_back('\0');
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw FileError(path_, 0, "cannot create a file beside it: " + reason());
  temporary_ = pattern.data();
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, static_cast<mode_t>(0666 & ~mask));
  file_ = fdopen(fd, "w");
  if (file_ == nullptr) {
    const std::string why = reason();
    close(fd);
    unlink(temporary_.c_str());
    throw FileError(path_, 0, "cannot write: " + why);
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::write(std::string_view text) {
  if (file_ != nullptr) std::fwrite(text.data(), 1, text.size(), file_);
}

void OutputFile::commit() {
  std::FILE* file = file_;
  file_ = nullptr;
  const bool written = std::fflush(file) == 0 && ferror(file) == 0 && fsync(fileno(file)) == 0;
  const std::string why = reason();
  if (std::fclose(file) != 0 || !written) {
    throw FileError(path_, 0, "cannot write: " + (written ? reason() : why));
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    throw FileError(path_, 0, "cannot replace it: " + reason());
  }
  temporary_.clear();
}

}  // namespace linreg
