// The library's two exported functions.
#include <new>

#include "RendererBoundary.h"

R3D_API I3DRenderer* R3D_CALL Allocate3DRenderer() {
  try {
    return new CRendererBoundary();
  } catch (const std::bad_alloc&) {
    // Rethrown for the host; the handler below would turn it into null.
    throw;
  } catch (...) {
    return nullptr;
  }
}

R3D_API bool R3D_CALL Release3DRenderer(I3DRenderer* p) noexcept {
  if (p == nullptr) return false;
#if defined(_MSC_VER)
  delete p;
#else
  // Bit 0 makes slot 0 free the memory too.
  p->DeletingDestructor(1);
#endif
  return true;
}
