/*
 * Reads a whole file into a string under a size limit, checking the open descriptor before any
 * byte is taken. The size from fstat sets the first buffer, and a read loop then follows the real
 * length, growing the buffer as needed. Failures leave as LoadError with the system's reason,
 * while a path of another kind throws its own type, worded with FileKind.
 */
#include "SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace render3d {

const char* FileKind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "not a regular file";
  }
}

std::string ReadRegularFile(const std::string& path, std::size_t maxBytes,
                            const std::string& context) {
  const auto fail = [&](const std::string& what) {
    return LoadError(FormatLoadError(context, path, what));
  };
  // O_NOCTTY keeps a terminal named by the path from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw fail(std::string("cannot open the file: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw fail(std::string("cannot read the file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    throw NotARegularFile(FormatLoadError(
        context, path, std::string("is ") + FileKind(st.st_mode) + ", not a regular file"));
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    throw fail("the file is larger than " + std::to_string(maxBytes >> 20) + " MiB");
  }
  // A regular file never blocks; the flag is cleared all the same so that reads are plain.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The size is a hint: the file may grow or shrink while it is read, and no more than maxBytes
  // are ever taken.
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() > maxBytes)
        throw fail("the file is larger than " + std::to_string(maxBytes >> 20) + " MiB");
      // The buffer may reach one byte past the limit, so that a file which grew beyond maxBytes is
      // noticed instead of cut short. A file of unchanged size also comes here, to make room for
      // the read that returns 0.
      data.resize(std::min(maxBytes + 1, data.size() + 65536));
    }
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::string("cannot read the file: ") + std::strerror(errno));
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

}  // namespace render3d
