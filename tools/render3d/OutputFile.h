// Writing output files safely. A picture goes to a temporary file created exclusively next to
// its target (O_CREAT | O_EXCL | O_NOFOLLOW under a fresh random name, so a planted file or
// symbolic link is never written through) and is renamed over the target once complete, so a
// reader never sees a partial picture. Only a regular file is ever replaced: a path holding a
// folder, device, FIFO, socket or symbolic link is refused, whoever runs the tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render3d {

enum class OutputState { kAbsent, kRegularFile, kOther };

// What stands at `path` (a final symbolic link is not followed). For kOther, `*kind` names it.
OutputState InspectOutput(const std::string& path, std::string* kind);

// "" when `path` may be written (absent or a regular file); else a message naming it.
std::string CheckOutputPath(const std::string& path);

// Writes `bytes` to `path` through a temporary file, creating missing folders. Returns "" or a
// message naming the file; on failure the target is untouched and the temporary removed.
std::string WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Removes the temporary file being written, if there is one. Async-signal-safe: a signal
// handler that ends the process calls it so that no temporary file is left behind.
void RemovePendingTemporary();

}  // namespace render3d
