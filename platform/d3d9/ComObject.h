// Reference counting shared by the software device's COM objects.
#pragma once

#include <windows.h>

#include <atomic>

namespace softd3d {

// Counts references for one COM object; the owner deletes itself when Release reaches zero.
class RefCount {
 public:
  ULONG Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the new count; the caller destroys the object when it is zero.
  ULONG Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  ULONG Get() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<ULONG> count_{1};
};

// QueryInterface for an object whose interface chain is Base -> ... -> IUnknown: answers for
// each IID in `ids` with `self` and adds a reference.
template <typename Self>
HRESULT QueryChain(Self* self, REFIID riid, void** ppvObject,
                   std::initializer_list<const IID*> ids) {
  if (ppvObject == nullptr) return E_POINTER;
  for (const IID* id : ids) {
    if (riid == *id) {
      self->AddRef();
      *ppvObject = self;
      return S_OK;
    }
  }
  *ppvObject = nullptr;
  return E_NOINTERFACE;
}

}  // namespace softd3d
