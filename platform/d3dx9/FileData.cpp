/*
 * Loads a whole file into a byte vector through one descriptor that is opened, checked, read and
 * closed within the call; a failure leaves the vector empty.
 */
#include "FileData.h"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softd3dx {

HRESULT ReadRegularFile(const char* path, std::size_t maxBytes, std::vector<std::uint8_t>* out) {
  out->clear();
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return D3DXERR_INVALIDDATA;
  HRESULT hr = D3D_OK;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    hr = D3DXERR_INVALIDDATA;
  } else {
    try {
      // What the file holds when it is opened; bytes appended later are not read.
      out->resize(static_cast<std::size_t>(info.st_size));
      std::size_t have = 0;
      while (have < out->size()) {
        const ssize_t n = read(fd, out->data() + have, out->size() - have);
        // A signal that arrives before data does ends the read with EINTR; `have` is unchanged, so
        // the same range is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      // Fewer bytes than fstat promised means a read error or a file that shrank.
      if (have < out->size()) hr = D3DXERR_INVALIDDATA;
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  close(fd);
  if (FAILED(hr)) out->clear();
  return hr;
}

}  // namespace softd3dx
