// Whole-file reads for the D3DX file loaders.
#pragma once

#include <d3dx9.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softd3dx {

// Reads the regular file at `path` (UTF-8) into `out`. The file is opened without blocking, so
// that a FIFO or device does not wait for a writer, and is checked and read through that one
// descriptor, so that nothing can be swapped in under the name between the check and the read.
// D3D_OK; D3DXERR_INVALIDDATA when it cannot be opened or read, is not a regular file, is empty
// or is larger than `maxBytes`; E_OUTOFMEMORY.
HRESULT ReadRegularFile(const char* path, std::size_t maxBytes, std::vector<std::uint8_t>* out);

}  // namespace softd3dx
