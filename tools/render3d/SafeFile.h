// Reading files that a scene or the command line names. A path may name anything, so the file is
// opened without blocking (a FIFO with no writer would otherwise hang the open for ever) and the
// open descriptor, not the path, is checked and read: nothing can be swapped in between.
#pragma once

#include <cstddef>
#include <string>

#include "LoadError.h"

namespace render3d {

// The path names something other than a regular file: refused even where a file that cannot be
// read is only a warning.
class NotARegularFile : public LoadError {
 public:
  using LoadError::LoadError;
};

// Reads the whole regular file at `path`, at most maxBytes. Throws LoadError, its message
// "context: path: what", for a file that cannot be opened or read, that is larger, or that is not
// a regular file (a folder, FIFO, device or socket: NotARegularFile).
std::string ReadRegularFile(const std::string& path, std::size_t maxBytes,
                            const std::string& context);

// What kind of file st_mode describes, for messages: "a folder", "a FIFO", ...
const char* FileKind(unsigned mode);

}  // namespace render3d
