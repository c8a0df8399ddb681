// What the one adapter of the software device reports: its capabilities and accepted
// multisample types, substitutable by tests (platform_test.h).
#pragma once

#include <d3d9.h>

#include "pipeline/DeviceLimits.h"

namespace softd3d {

D3DCAPS9 AdapterCaps();
// Highest multisample type accepted (0: only D3DMULTISAMPLE_NONE).
DWORD AdapterMaxMultiSample();
bool AdapterAcceptsMultiSample(D3DMULTISAMPLE_TYPE type);
// Formats the device creates and renders to.
bool IsColorFormat(D3DFORMAT format);
bool IsDepthFormat(D3DFORMAT format);
UINT BytesPerPixel(D3DFORMAT format);

}  // namespace softd3d
