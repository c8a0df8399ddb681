// Creation, cloning, selection and destruction of render contexts, their options and the
// small getters and setters.
#include "contexts/RenderContext.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "renderer/CD3DRenderer.h"

// Keeps the list of live contexts and the one that is current, on which the options, getters and
// highlight setters work. A context joins the list only once it is fully built, and pointers from
// the host are looked up there before use. The list is guarded by csContexts. Clones copy their
// source's state and share its device objects through references of their own. Those objects are
// released through ReleaseContextResources before the delete, as the destructor frees only glyph
// meshes.
RenderContext::RenderContext() {
  // The SDK's matrix type leaves its elements uninitialised; identity is a defined start.
  D3DXMatrixIdentity(&mLastViewProj);
}

RenderContext::~RenderContext() {
  // The cache owns its meshes, so a context that merely copied the pointers must empty its cache
  // before it is deleted. CloneRenderContext does so even on its failure path.
  for (GlyphMesh& glyph : glyphCache)
    if (glyph.pMesh != nullptr) glyph.pMesh->Release();
}

RenderContext* CD3DRenderer::CreateRenderContext(const RenderContextDesc* pDesc, void*) {
  if (pDesc == nullptr) return nullptr;
  RenderContext* context = new (std::nothrow) RenderContext();
  if (context == nullptr) return nullptr;
  context->nWidth = pDesc->nWidth;
  context->nHeight = pDesc->nHeight;
  // A full size of zero means the context shows the whole picture, so its own size is used. Each
  // dimension is decided separately.
  context->nFullWidth = pDesc->nFullWidth != 0 ? pDesc->nFullWidth : pDesc->nWidth;
  context->nFullHeight = pDesc->nFullHeight != 0 ? pDesc->nFullHeight : pDesc->nHeight;
  context->nMultiSample = pDesc->nMultiSample <= 255 ? pDesc->nMultiSample : 255;
  context->bTransparentBackground = pDesc->bTransparentBackground;
  context->nTag = pDesc->nTag;

  // Creation may stop halfway, so whatever it made is released before the delete. The context is
  // not in the list yet, so no other call can have selected it.
  if (CreateContextResources(context) < 0) {
    ReleaseContextResources(context);
    delete context;
    return nullptr;
  }
  try {
    EnterCriticalSection(&csContexts);
    contexts.push_back(context);
    LeaveCriticalSection(&csContexts);
  } catch (const std::bad_alloc&) {
    // push_back is the call that can throw here, and it does so with the lock held, so the handler
    // has to leave the critical section too.
    LeaveCriticalSection(&csContexts);
    ReleaseContextResources(context);
    delete context;
    return nullptr;
  }
  return context;
}

// Only addresses are compared and pContext is never dereferenced, so a pointer to an already
// destroyed context can be passed in.
bool CD3DRenderer::IsLiveContext(const RenderContext* pContext) {
  if (pContext == nullptr) return false;
  EnterCriticalSection(&csContexts);
  const bool live = std::find(contexts.begin(), contexts.end(), pContext) != contexts.end();
  LeaveCriticalSection(&csContexts);
  return live;
}

// Null, unknown and already removed pointers are ignored. If the current context goes, none is
// selected afterwards, and the getters return 0 until SelectRenderContext is called.
void CD3DRenderer::DestroyRenderContext(RenderContext* pContext) {
  if (!IsLiveContext(pContext)) return;
  if (pCurrentContext == pContext) pCurrentContext = nullptr;
  ReleaseContextResources(pContext);
  EnterCriticalSection(&csContexts);
  // Clones of this context lose their source: they hold no device objects from now on, and
  // never take any again.
  for (RenderContext* other : contexts)
    if (other->pCloneSource == pContext) other->pCloneSource = nullptr;
  for (auto it = contexts.begin(); it != contexts.end(); ++it) {
    if (*it == pContext) {
      contexts.erase(it);
      break;
    }
  }
  LeaveCriticalSection(&csContexts);
  delete pContext;
}

void CD3DRenderer::DestroyClonedContext(RenderContext* pContext) { DestroyRenderContext(pContext); }

// A pointer that is not in the list leaves the present selection as it is.
void CD3DRenderer::SelectRenderContext(RenderContext* pContext) {
  if (IsLiveContext(pContext)) pCurrentContext = pContext;
}

// Clones the current context, not the one ppContext points to. The output is written only on
// success, so after a failure it still holds what the caller put there.
void CD3DRenderer::CloneRenderContext(RenderContext** ppContext) {
  if (ppContext == nullptr || pCurrentContext == nullptr) return;
  RenderContext* source = pCurrentContext;
  RenderContext* clone = nullptr;
  try {
    // The copy brings along all members, so lists, names and caches that belong to the source are
    // emptied straight after.
    clone = new RenderContext(*source);
    clone->materialLists.clear();
    clone->textureNames.clear();
    clone->textGroups.clear();
    clone->glyphCache.clear();  // the meshes stay the source's
    clone->sFocusTextureName.clear();
    clone->sBackgroundImageName.clear();
    clone->partFirstVertex.clear();
    clone->partFirstIndex.clear();
    clone->lastWorld.clear();
  } catch (const std::bad_alloc&) {
    if (clone != nullptr) {
      clone->glyphCache.clear();
      delete clone;
    }
    return;
  }
  clone->hMotionBlur = MotionBlurHandles{};
  // The previous view-projection is the clone's own; identity until its first velocity pass.
  D3DXMatrixIdentity(&clone->mLastViewProj);
  clone->bIsClone = 1;
  // A clone of a clone shares the same objects, so it takes them from the same original.
  clone->pCloneSource = source->bIsClone != 0 ? source->pCloneSource : source;
  // Every shared object gets the clone's own reference, so that releasing the clone's
  // resources (for a reset or its destruction) never releases its source's.
  ForEachSharedObject(*clone, [](auto*& object) {
    if (object != nullptr) object->AddRef();
  });
  // ForEachSharedObject does not visit these two, yet ReleaseContextResources releases them, so
  // the clone needs a reference on each here.
  if (clone->pVertexBuffer != nullptr) clone->pVertexBuffer->AddRef();
  if (clone->pIndexBuffer != nullptr) clone->pIndexBuffer->AddRef();

  try {
    EnterCriticalSection(&csContexts);
    contexts.push_back(clone);
    LeaveCriticalSection(&csContexts);
  } catch (const std::bad_alloc&) {
    LeaveCriticalSection(&csContexts);
    ReleaseContextResources(clone);
    delete clone;
    return;
  }
  *ppContext = clone;
}

// Returns false without a context or a value, for an unknown option, and for mipmaps the device
// cannot filter. Options that read straight into a field take as many bytes as that field has, so
// the host's value must be at least that wide.
bool CD3DRenderer::SetOption(unsigned int nOption, const void* pValue) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || pValue == nullptr) return false;
  // Values are read with their stated width from possibly unaligned host memory.
  auto read = [pValue](auto& out) { std::memcpy(&out, pValue, sizeof out); };
  std::uint8_t flag = 0;
  switch (nOption) {
    case 0: {
      std::int32_t level = 0;
      read(level);
      // Only the upper end is limited: 6 becomes 4, while lower and negative values are stored as
      // given.
      c->nAntiAliasLevel = level < 4 ? level : 4;
      return true;
    }
    case 1:
      read(flag);
      c->bMattePass = flag;
      return true;
    case 2: {
      read(flag);
      // Only switching on asks for linear mip filtering. A refusal returns before anything is
      // stored, so the old option and filter stay in step.
      if (flag != 0) {
        DeviceCapsSummary summary{};
        GetDeviceCapsSummary(&summary);
        if (summary.bMipLinear == 0) return false;
      }
      c->bMipmaps = flag;
      // The working filter changes at once. bMipmaps is kept as well because
      // CreateContextResources derives the filter from it again.
      c->settings.mipFilter = flag != 0 ? D3DTEXF_LINEAR : D3DTEXF_NONE;
      return true;
    }
    case 3:
      read(c->bLighting);
      return true;
    case 4:
      read(c->bSubtextureOnly);
      return true;
    case 5:
      read(c->bCulling);
      return true;
    case 6:
      read(c->hPresentWindow);
      return true;
    case 7:
      read(c->bContextAspect);
      return true;
    case 8:
      read(c->nOverlayBlend);
      return true;
    case 9:
      read(flag);
      // Unlike the other options this one is stored in the renderer, so it holds for all contexts,
      // although a current context is still required to set it.
      bNoDeviceRecovery = flag != 0;
      return true;
    case 10:
      read(c->nStereoMode);
      return true;
    case 11:
      read(c->fEyeSeparation);
      return true;
    case 12:
      read(c->nStereoLayout);
      return true;
    case 13:
      read(c->nAlphaRef);
      return true;
    default:
      return false;
  }
}

unsigned int CD3DRenderer::GetContextWidth() {
  return pCurrentContext != nullptr ? pCurrentContext->nWidth : 0;
}

unsigned int CD3DRenderer::GetContextHeight() {
  return pCurrentContext != nullptr ? pCurrentContext->nHeight : 0;
}

unsigned int CD3DRenderer::GetTransparentBackground() {
  return pCurrentContext != nullptr ? pCurrentContext->bTransparentBackground : 0;
}

unsigned int CD3DRenderer::GetContextTag() {
  return pCurrentContext != nullptr ? pCurrentContext->nTag : 0;
}

std::uint8_t CD3DRenderer::GetShadowMode() {
  return pCurrentContext != nullptr ? pCurrentContext->nShadowMode : 0;
}

// The numbers are stored as signed values, so 0xFFFFFFFF becomes -1, the value ClearHighlightPart
// uses for no highlight.
void CD3DRenderer::SetHighlightPart(unsigned int nObject, unsigned int nMaterial) {
  if (pCurrentContext == nullptr) return;
  pCurrentContext->nHighlightObject = static_cast<std::int32_t>(nObject);
  pCurrentContext->nHighlightMaterial = static_cast<std::int32_t>(nMaterial);
}

void CD3DRenderer::SetHighlightTexture(unsigned int nTextureId) {
  if (pCurrentContext == nullptr) return;
  pCurrentContext->nHighlightTexture = static_cast<std::int32_t>(nTextureId);
}

// The highlighted texture is separate and keeps its value.
void CD3DRenderer::ClearHighlightPart() {
  if (pCurrentContext == nullptr) return;
  pCurrentContext->nHighlightObject = -1;
  pCurrentContext->nHighlightMaterial = -1;
}

void CD3DRenderer::SetFocusTextureName(const WCHAR* szName) {
  if (pCurrentContext == nullptr) return;
  try {
    // The name is folded once when it is set, so a later comparison needs the other name folded in
    // the same way.
    pCurrentContext->sFocusTextureName = r3d::FoldAsciiCase(szName);
  } catch (const std::bad_alloc&) {
    // If memory runs out the name ends up empty, rather than keeping the previous one.
    pCurrentContext->sFocusTextureName.clear();
  }
}

// Works on the given context, which need not be the current one, so it is checked against the live
// list first.
void CD3DRenderer::SetBackgroundImageName(RenderContext* pContext, const WCHAR* szName) {
  if (!IsLiveContext(pContext)) return;
  try {
    pContext->sBackgroundImageName = r3d::FoldAsciiCase(szName);
  } catch (const std::bad_alloc&) {
    pContext->sBackgroundImageName.clear();
  }
}
