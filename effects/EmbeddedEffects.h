// The two effects the library carries: HLSL source for D3DX on Windows, the software device's
// byte form on Linux (whose programs are registered before the bytes are first handed out).
#pragma once

#include <d3d9.h>

namespace r3d {

// Bytes and byte count to pass to D3DXCreateEffect.
const void* ShadowEffectBytes(UINT* size);
const void* MotionBlurEffectBytes(UINT* size);

}  // namespace r3d
