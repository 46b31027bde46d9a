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
