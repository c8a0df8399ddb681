// The library's two exported functions.
#include "CD3DRenderer.h"

R3D_API I3DRenderer* R3D_CALL Allocate3DRenderer() { return new CD3DRenderer(); }

// Destruction runs inside the library, so the memory goes back through the allocator that
// Allocate3DRenderer took it from.
R3D_API bool R3D_CALL Release3DRenderer(I3DRenderer* p) {
  if (p == nullptr) return false;
#if defined(_MSC_VER)
  delete p;
#else
  p->DeletingDestructor(1);
#endif
  return true;
}
