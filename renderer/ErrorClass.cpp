/*
 * Sorts a Direct3D result into the small class number the host reads, by exact value: S_FALSE,
 * though a success code, gives 1.
 */
#include "renderer/ErrorClass.h"

namespace r3d {

int ClassifyHResult(HRESULT hr) {
  switch (hr) {
    case S_OK:
      return 0;
    case D3DERR_NOTAVAILABLE:
      return 2;
    case D3DERR_DEVICELOST:
      return 3;
    case D3DERR_DRIVERINTERNALERROR:
      return 4;
    case D3DERR_OUTOFVIDEOMEMORY:
      return 5;
    case E_OUTOFMEMORY:
      return 6;
    default:
      return 1;
  }
}

}  // namespace r3d
