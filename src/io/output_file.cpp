#include "io/output_file.h"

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
  forget(slot_);
  slot_ = -1;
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
