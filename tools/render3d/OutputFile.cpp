#include "OutputFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "SafeFile.h"

namespace render3d {

namespace {

// The temporary file being written, for the signal handler. The name is complete before the
// flag is raised and the flag is lowered before the name changes, so the handler reads either
// nothing or a whole name.
char pendingName[4096];
volatile std::sig_atomic_t pendingSet = 0;

std::string RandomSuffix() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof(bytes)) {
    // No random source: the clock and the process id still make a clash unlikely, and the
    // exclusive open refuses one that happens.
    static std::atomic<unsigned> counter{0};
    const auto t = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    const unsigned long long v = t ^ (static_cast<unsigned long long>(getpid()) << 32) ^ counter++;
    std::memcpy(bytes, &v, sizeof(bytes));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool WriteAll(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

OutputState InspectOutput(const std::string& path, std::string* kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return OutputState::kAbsent;
  if (S_ISREG(st.st_mode)) return OutputState::kRegularFile;
  *kind = FileKind(st.st_mode);
  return OutputState::kOther;
}

std::string CheckOutputPath(const std::string& path) {
  std::string kind;
  if (InspectOutput(path, &kind) != OutputState::kOther) return "";
  return path + ": is " + kind + ", not a regular file; refusing to replace it";
}

std::string WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return path + ": cannot create the folder: " + ec.message();
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = path + ".tmp-" + RandomSuffix();
    if (temp.size() >= sizeof(pendingName)) return path + ": the name is too long";
    std::memcpy(pendingName, temp.c_str(), temp.size() + 1);
    pendingSet = 1;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int e = errno;
      pendingSet = 0;
      if (e != EEXIST) return path + ": cannot write: " + std::strerror(e);
    }
  }
  if (fd < 0) return path + ": cannot create a temporary file next to it";
  std::string error;
  if (!WriteAll(fd, bytes.data(), bytes.size()))
    error = path + ": cannot write: " + std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = path + ": cannot write: " + std::strerror(errno);
  // Checked again just before the rename: what stands at the target may have changed while
  // the picture was encoded.
  if (error.empty()) error = CheckOutputPath(path);
  if (error.empty() && std::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot rename the finished file into place: " + std::strerror(errno);
  }
  if (!error.empty()) ::unlink(temp.c_str());
  pendingSet = 0;
  return error;
}

void RemovePendingTemporary() {
  if (pendingSet) ::unlink(pendingName);
}

}  // namespace render3d
