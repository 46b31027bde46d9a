#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "io/file_error.h"

namespace linreg {

namespace {

std::string reason() { return std::strerror(errno); }

// The temporary files a signal handler removes. It may run on any thread at any moment, so
// it reads only this fixed table, and a slot's path only once its flag says it is whole.
// A slot is freed after its file is renamed or removed: a handler that sees it in between
// unlinks a name that is gone.
enum SlotState : int { kFree, kFilling, kReady };
struct Slot {
  std::atomic<int> state{kFree};
  std::array<char, PATH_MAX> path{};
};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "a signal handler may only use lock-free atomics");
constexpr std::size_t kSlots = 8;
std::array<Slot, kSlots> temporaries;

/// The signals a file being written blocks between creating its temporary and noting it.
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

/// The slot now holding `path`, or -1 if the table is full.
int remember(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (std::size_t k = 0; k < kSlots; ++k) {
    int expected = kFree;
    if (!temporaries[k].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(temporaries[k].path.data(), path, length + 1);
    temporaries[k].state.store(kReady);
    return static_cast<int>(k);
  }
  return -1;
}

void forget(int slot) {
  if (slot >= 0) temporaries[static_cast<std::size_t>(slot)].state.store(kFree);
}

/// Blocks the handled signals on this thread while it lives.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : kSignals) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace

void removeTemporaryFiles() {
  for (Slot& slot : temporaries) {
    if (slot.state.load() == kReady) unlink(slot.path.data());
  }
}

namespace {

/// The file that `path` leads to: itself, or where its symbolic links lead, each read as the
/// system reads it (relative to the link's folder), to a file that may not be there yet.
std::string followLinks(const std::string& path) {
  constexpr int kMostLinks = 40;  // the system's own limit
  std::string current = path;
  for (int hops = 0; hops < kMostLinks; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::array<char, PATH_MAX> target{};
    const ssize_t length = readlink(current.c_str(), target.data(), target.size() - 1);
    if (length < 0) throw FileError(path, 0, "cannot follow its link: " + reason());
    const std::string next(target.data(), static_cast<std::size_t>(length));
    const std::size_t slash = current.rfind('/');
    if (next.front() == '/' || slash == std::string::npos) {
      current = next;
    } else {
      current.resize(slash + 1);  // a relative link is read from its own folder
      current += next;
    }
  }
  throw FileError(path, 0, "cannot follow its links: too many levels of symbolic links");
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  struct stat info {};
  if (path_ == "-") {
    kind_ = Kind::standardOutput;
  } else if (stat(path_.c_str(), &info) != 0) {
    destination_ = followLinks(path_);  // a new file, or one a link leads to that is not there
  } else if (S_ISDIR(info.st_mode)) {
    throw FileError(path_, 0, "cannot write it: it is a directory");
  } else if (!S_ISREG(info.st_mode)) {
    // Opened as given, so that the system's own links (/dev/stdout) lead where they lead.
    kind_ = Kind::inPlace;
    destination_ = path_;
  } else {
    std::array<char, PATH_MAX> resolved{};
    destination_ = realpath(path_.c_str(), resolved.data()) != nullptr ? resolved.data() : path_;
  }
  if (kind_ != Kind::replaced) {
    // In an anonymous file until commit: nothing appears where it goes if the command fails.
    file_ = std::tmpfile();
    if (file_ == nullptr) throw FileError(path_, 0, "cannot keep it until the end: " + reason());
    return;
  }
  // Beside the destination, so that the rename stays within one file system.
  const std::size_t slash = destination_.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : destination_.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? destination_ : destination_.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    throw FileError(path_, 0, "cannot write here: not a file name");
  }
  std::vector<char> pattern(directory.begin(), directory.end());
  const std::string tail = "." + name + ".tmp-XXXXXX";
  pattern.insert(pattern.end(), tail.begin(), tail.end());
  pattern.push_back('\0');
  int fd = -1;
  {
    // Here a signal between creating the file and noting it waits until it is noted.
    const SignalsHeld held;
    fd = mkstemp(pattern.data());
    if (fd >= 0) slot_ = remember(pattern.data());
  }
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
    forget(slot_);
    throw FileError(path_, 0, "cannot write: " + why);
  }
}

OutputFile::~OutputFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
  forget(slot_);
}

void OutputFile::write(std::string_view text) {
  if (file_ != nullptr) std::fwrite(text.data(), 1, text.size(), file_);
}

void OutputFile::finishWriting() {
  if (written_) return;
  written_ = true;
  if (kind_ != Kind::replaced) {
    // The anonymous file stays open: publish copies it out.
    if (std::fflush(file_) != 0 || ferror(file_) != 0) {
      throw FileError(path_, 0, "cannot keep it until the end: " + reason());
    }
    return;
  }
  std::FILE* file = file_;
  file_ = nullptr;
  const bool flushed = std::fflush(file) == 0 && ferror(file) == 0 && fsync(fileno(file)) == 0;
  const std::string why = reason();
  if (std::fclose(file) != 0 || !flushed) {
    throw FileError(path_, 0, "cannot write: " + (flushed ? reason() : why));
  }
}

namespace {

/// Copies what `from` holds, from its start, to the descriptor `to`. False on an error.
bool copyOut(std::FILE* from, int to) {
  if (std::fseek(from, 0, SEEK_SET) != 0) return false;
  std::array<char, 1 << 16> buffer{};
  for (std::size_t got = 0; (got = std::fread(buffer.data(), 1, buffer.size(), from)) > 0;) {
    for (std::size_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
  }
  return ferror(from) == 0;
}

}  // namespace

void OutputFile::publish() {
  if (kind_ == Kind::replaced) {
    if (std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
      throw FileError(path_, 0, "cannot replace it: " + reason());
    }
    temporary_.clear();
    forget(slot_);
    slot_ = -1;
    return;
  }
  std::FILE* file = file_;
  file_ = nullptr;
  std::string failure;
  if (kind_ == Kind::standardOutput) {
    // What the command printed before goes first.
    if (std::fflush(stdout) != 0 || !copyOut(file, STDOUT_FILENO)) failure = reason();
  } else {
    const int fd = open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !copyOut(file, fd)) failure = reason();
    if (fd >= 0 && close(fd) != 0 && failure.empty()) failure = reason();
  }
  std::fclose(file);
  if (!failure.empty()) {
    throw FileError(kind_ == Kind::standardOutput ? "standard output" : path_, 0,
                    "cannot write: " + failure);
  }
}

void OutputFile::commit() { commitTogether({this}); }

void commitTogether(std::initializer_list<OutputFile*> files) {
  for (OutputFile* file : files) {
    if (file != nullptr) file->finishWriting();
  }
  // What goes in place can still fail as it is copied out; a rename within a folder hardly
  // can: the renames come last, so that a copy that fails leaves every file as it was.
  for (const bool renamed : {false, true}) {
    for (OutputFile* file : files) {
      if (file != nullptr && (file->kind_ == OutputFile::Kind::replaced) == renamed) {
        file->publish();
      }
    }
  }
}

namespace {

/// Which file `path` is: its device and inode, or for a file not there yet its directory's
/// and its name. Nothing if neither can be found out, when opening it would fail anyway.
struct Identity {
  dev_t device;
  ino_t inode;
  std::string name;  // empty for a file that is there
  bool operator==(const Identity& o) const {
    return device == o.device && inode == o.inode && name == o.name;
  }
};

std::optional<Identity> identify(const std::string& path, bool mayBeNew) {
  if (path.empty() || path == "-") return std::nullopt;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return Identity{info.st_dev, info.st_ino, ""};
  if (!mayBeNew) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || stat(directory.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return Identity{info.st_dev, info.st_ino, std::move(name)};
}

}  // namespace

void refuseSameFiles(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs) {
  const NamedFile* toStandardOutput = nullptr;
  for (const NamedFile& output : outputs) {
    if (output.path != "-") continue;
    if (toStandardOutput != nullptr) {
      throw FileError(output.role + " - and " + toStandardOutput->role +
                      " - would both write standard output; nothing was written");
    }
    toStandardOutput = &output;
  }
  std::vector<std::pair<const NamedFile*, Identity>> seen;
  for (const NamedFile& input : inputs) {
    if (auto id = identify(input.path, false)) seen.emplace_back(&input, std::move(*id));
  }
  for (const NamedFile& output : outputs) {
    const std::optional<Identity> id = identify(output.path, true);
    if (!id) continue;
    for (const auto& [other, otherId] : seen) {
      if (otherId == *id) {
        throw FileError(output.role + " " + output.path + " is the same file as " + other->role +
                        " " + other->path + "; nothing was written");
      }
    }
    seen.emplace_back(&output, *id);
  }
}

}  // namespace linreg
