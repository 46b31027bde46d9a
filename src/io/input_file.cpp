/*
 * Opens input either as a stream or as bytes read at offsets, and detects a regular file that
 * changed during reading. openAtOffsets returns null where only a stream will do, so a caller then
 * turns to openInput. InputSnapshot stands apart from both: it is built before reading, and
 * requireUnchanged is called once reading is done.
 */
#include "io/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "io/file_error.h"

namespace linreg {

std::unique_ptr<std::istream> openFile(const std::string& path) {
  struct stat info {};
  // A failed stat is passed over here, since the open below then fails too and reports the reason.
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
  // stat follows symbolic links, so a link to a regular file is described by its target.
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
  // The nanoseconds catch a rewrite of equal size within one second, and the inode a file renamed
  // into place. A deleted file is no longer regular, so it fails as well.
  if (!now.regular || now.size != size_ || now.inode != inode_ || now.seconds != seconds_ ||
      now.nanoseconds != nanoseconds_) {
    throw FileError(path_, 0, "the file changed while it was read; nothing was written");
  }
}

std::unique_ptr<std::istream> openInput(const std::string& path) {
  // The new stream borrows the buffer of std::cin without owning it, so destroying the stream
  // leaves standard input open.
  if (path == "-") return std::make_unique<std::istream>(std::cin.rdbuf());
  return openFile(path);
}

namespace {

// Owns the descriptor and closes it once, which is why it cannot be copied. pread leaves the file
// position alone, so threads can share one object without a lock.
class FileAtOffsets : public OffsetInput {
 public:
  FileAtOffsets(std::string path, int fd, std::uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  ~FileAtOffsets() override { ::close(fd_); }
  FileAtOffsets(const FileAtOffsets&) = delete;
  FileAtOffsets& operator=(const FileAtOffsets&) = delete;

  [[nodiscard]] std::uint64_t size() const override { return size_; }

  std::size_t readAt(std::uint64_t offset, char* to, std::size_t count) const override {
    std::size_t done = 0;
    // pread may return less than asked: if 60 of 100 bytes come, the next turn asks for 40 at
    // offset + 60. Zero means the end of the file.
    while (done < count) {
      const ssize_t got = ::pread(fd_, to + done, count - done, static_cast<off_t>(offset + done));
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        throw FileError(path_, 0, "cannot read the file");
      }
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

 private:
  std::string path_;
  int fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<OffsetInput> openAtOffsets(const std::string& path) {
  struct stat info {};
  if (path == "-" || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(path, 0, std::string("cannot open: ") + std::strerror(errno));
  // The size of the file opened, which a rename since the stat may have changed.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileAtOffsets>(path, fd, static_cast<std::uint64_t>(opened.st_size));
}

std::size_t TextAtOffsets::readAt(std::uint64_t offset, char* to, std::size_t count) const {
  // Without this test the unsigned subtraction below would wrap for an offset past the end. With
  // 10 bytes, offset 8 and count 5, n is 2.
  if (offset >= text_.size()) return 0;
  const std::size_t n = std::min<std::size_t>(count, text_.size() - offset);
  std::copy_n(text_.data() + offset, n, to);
  return n;
}

std::string readAll(std::istream& in, const std::string& path) {
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw FileError(path, 0, "cannot read it");
  return text.str();
}

}  // namespace linreg
