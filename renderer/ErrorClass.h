// The error classes the host reads through GetLastErrorClass.
#pragma once

#include <d3d9.h>

namespace r3d {

// 0 success, 1 any other result (other success codes included), 2 not available, 3 device
// lost, 4 driver internal error, 5 out of video memory, 6 out of memory.
int ClassifyHResult(HRESULT hr);

}  // namespace r3d
