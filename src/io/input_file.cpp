#include "io/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "io/file_error.h"

namespace linreg {

std::unique_ptr<std::istream> openFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw FileError(path, 0, "cannot read: it is a directory");
  }
  auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*file) throw FileError(path, 0, std::string("cannot open: ") + std::strerror(errno));
  return file;
}

namespace {

/// What stat says of a regular file; nothing of anything else.
struct Stat {
  bool regular = false;
  long long size = 0;
  long long inode = 0;
  long long seconds = 0;
  long long nanoseconds = 0;
};

Stat statOf(const std::string& path) {
  struct stat info {};
  if (path == "-" || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return {true, static_cast<long long>(info.st_size), static_cast<long long>(info.st_ino),
          static_cast<long long>(info.st_mtim.tv_sec),
          static_cast<long long>(info.st_mtim.tv_nsec)};
}

}  // namespace

InputSnapshot::InputSnapshot(const std::string& path) : path_(path) {
  const Stat now = statOf(path);
  regular_ = now.regular;
  size_ = now.size;
  inode_ = now.inode;
  seconds_ = now.seconds;
  nanoseconds_ = now.nanoseconds;
}

void InputSnapshot::requireUnchanged() const {
  if (!regular_) return;
  const Stat now = statOf(path_);
  if (!now.regular || now.size != size_ || now.inode != inode_ || now.seconds != seconds_ ||
      now.nanoseconds != nanoseconds_) {
    throw FileError(path_, 0, "the file changed while it was read; nothing was written");
  }
}

std::unique_ptr<std::istream> openInput(const std::string& path) {
  if (path == "-") return std::make_unique<std::istream>(std::cin.rdbuf());
  return openFile(path);
}

std::string readAll(std::istream& in, const std::string& path) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError(path, 0, "cannot read it");
  return text.str();
}

}  // namespace linreg
