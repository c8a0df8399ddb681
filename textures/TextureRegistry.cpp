// The texture registry: host pixel buffers turned into textures under integer ids, stereo
// pairs, name bindings, and the cache of texture files named by scenes.
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "textures/PixelRows.h"

namespace {

// Holds a critical section for the enclosing scope.
class Lock {
 public:
  // The destructor also runs when an exception leaves the scope. That matters here because
  // inserting into the maps can throw std::bad_alloc while the section is held.
  explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Lock() { LeaveCriticalSection(cs_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

// Copies height rows of width x 4 bytes from host memory into level 0 and, for a chain,
// filters the lower levels from it.
HRESULT FillTexture(IDirect3DTexture9* texture, const void* pixels, int width, int height,
                    int pitch, UINT levels) {
  D3DLOCKED_RECT locked{};
  const HRESULT hr = texture->LockRect(0, &locked, nullptr, 0);
  if (FAILED(hr)) return hr;
  auto* dst = static_cast<std::uint8_t*>(locked.pBits);
  const auto* src = static_cast<const std::uint8_t*>(pixels);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  // The two sides advance by their own pitch, since Direct3D may pad the rows of a locked texture
  // beyond width x 4 bytes.
  for (int y = 0; y < height; ++y, dst += locked.Pitch, src += pitch)
    std::memcpy(dst, src, rowBytes);
  texture->UnlockRect(0);
  // Only a count of 1 means there are no lower levels; 0 asks Direct3D for the full chain. Level 0
  // has to be unlocked before the filter can read it.
  if (levels != 1) D3DXFilterTexture(texture, nullptr, 0, D3DX_FILTER_LINEAR);
  return S_OK;
}

}  // namespace

// Creates one texture of the registry and fills it from host pixels; for the default pool
// through a system-memory staging texture. `checkUpdate` makes a failed UpdateTexture fail
// the creation. On failure nothing is left behind and *out stays null.
static HRESULT CreateFilledTexture(IDirect3DDevice9* device, const void* pixels, int width,
                                   int height, int pitch, UINT levels, D3DFORMAT format,
                                   bool deviceLocal, bool checkUpdate, IDirect3DTexture9** out) {
  *out = nullptr;
  IDirect3DTexture9* texture = nullptr;
  // The pool decides the path. A managed texture can be locked and filled directly, while a
  // default-pool texture created with usage 0 cannot be locked and needs the staging copy below.
  HRESULT hr =
      device->CreateTexture(static_cast<UINT>(width), static_cast<UINT>(height), levels, 0, format,
                            deviceLocal ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED, &texture, nullptr);
  if (FAILED(hr)) return hr;
  if (!deviceLocal) {
    hr = FillTexture(texture, pixels, width, height, pitch, levels);
    if (FAILED(hr)) {
      texture->Release();
      return hr;
    }
    *out = texture;
    return S_OK;
  }
  IDirect3DTexture9* staging = nullptr;
  // The staging texture repeats the size, level count and format of the target, because
  // UpdateTexture copies between matching textures. Its lower levels are filtered in system memory
  // and travel with level 0.
  hr = device->CreateTexture(static_cast<UINT>(width), static_cast<UINT>(height), levels, 0, format,
                             D3DPOOL_SYSTEMMEM, &staging, nullptr);
  if (SUCCEEDED(hr)) hr = FillTexture(staging, pixels, width, height, pitch, levels);
  if (SUCCEEDED(hr)) {
    const HRESULT update = device->UpdateTexture(staging, texture);
    if (checkUpdate && FAILED(update)) hr = update;
  }
  // The staging texture is finished with here on success and failure alike; only the target can
  // outlive this function.
  r3d::SafeRelease(staging);
  if (FAILED(hr)) {
    texture->Release();
    return hr;
  }
  *out = texture;
  return S_OK;
}

namespace {

// Mip levels of a new registry texture: the current context's mipmap option decides, else
// the caller's count. False when neither is there.
bool ChooseLevels(const RenderContext* context, const unsigned int* mipLevels, UINT* levels) {
  // A current context overrides the caller's count even when one is given. Mipmaps on gives 0, the
  // full chain, and off gives 1.
  if (context != nullptr) {
    *levels = context->bMipmaps != 0 ? 0 : 1;
    return true;
  }
  if (mipLevels == nullptr) return false;
  *levels = *mipLevels;
  return true;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

template <typename Char>
std::basic_string<Char> FoldAscii(std::basic_string<Char> name) {
  for (Char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c - 'A' + 'a');
  return name;
}

// The file a scene's texture name stands for when the name as given opens nothing: folder by
// folder, the entry spelled as given, else the one entry whose name matches ignoring the case
// of A to Z, as the file systems that scenes are written on do. Empty when a folder holds no
// such entry or more than one (which of them the scene meant cannot be told).
fs::path FindIgnoringCase(const fs::path& name) {
  std::error_code error;
  fs::path found = name.root_path();
  for (const fs::path& part : name.relative_path()) {
    const fs::path exact = found / part;
    if (part == "." || part == ".." || fs::exists(fs::symlink_status(exact, error))) {
      found = exact;
      continue;
    }
    const auto wanted = FoldAscii(part.native());
    fs::path match;
    int matches = 0;
    const fs::path folder = found.empty() ? fs::path(".") : found;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      if (FoldAscii(it->path().filename().native()) != wanted) continue;
      match = it->path().filename();
      if (++matches > 1) return {};
    }
    if (matches != 1) return {};
    found /= match;
  }
  return found;
}

// Loads a texture file for the file-texture cache: the name as given, else the one file that
// matches it ignoring case. A name that exists as given and fails keeps its own failure.
HRESULT LoadTextureFile(IDirect3DDevice9* device, const r3d::WString& name,
                        IDirect3DTexture9** texture) {
  auto load = [&](const WCHAR* path) {
    return D3DXCreateTextureFromFileExW(device, path, D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT, 0,
                                        D3DFMT_UNKNOWN, D3DPOOL_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT,
                                        0, nullptr, nullptr, texture);
  };
  const HRESULT hr = load(name.c_str());
  if (SUCCEEDED(hr)) return hr;
  try {
    const fs::path given(name);
    std::error_code error;
    if (fs::exists(given, error)) return hr;
    const fs::path other = FindIgnoringCase(given);
    if (other.empty()) return hr;
    const auto units = other.u16string();
    return load(r3d::WString(units.begin(), units.end()).c_str());
  } catch (const std::exception&) {
    // A name the file system cannot represent (an unpaired surrogate) or no memory for it.
    return hr;
  }
}

}  // namespace

// Hands out the next first-eye id, the counter plus one, in one atomic step, so that
// additions from several threads each get an id of their own; lastTextureId keeps the
// counter's value before it.
std::uint32_t CD3DRenderer::NextTextureId() {
  const std::uint32_t before = nextTextureId.fetch_add(1);
  lastTextureId = before;
  return before + 1;
}

bool CD3DRenderer::AddTexture(unsigned int* outId, const void* pixels, int width, int height,
                              int pitch, int hasAlpha, const unsigned int* mipLevels,
                              bool deviceLocal) {
  UINT levels = 1;
  if (pixels == nullptr || !ChooseLevels(pCurrentContext, mipLevels, &levels) || pDevice == nullptr)
    return false;
  const D3DFORMAT format = hasAlpha != 0 ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  IDirect3DTexture9* texture = nullptr;
  const HRESULT hr = CreateFilledTexture(pDevice, pixels, width, height, pitch, levels, format,
                                         deviceLocal, false, &texture);
  if (FAILED(hr)) {
    hrLast = hr;
    return false;
  }
  const std::uint32_t id = NextTextureId();
  try {
    Lock lock(&csFirstEye);
    firstEyeTextures[id] = TextureRecord{texture, width, height, pitch, hasAlpha, deviceLocal};
  } catch (const std::bad_alloc&) {
    texture->Release();
    hrLast = E_OUTOFMEMORY;
    return false;
  }
  if (outId != nullptr) *outId = id;
  return true;
}

bool CD3DRenderer::AddSecondEyeTexture(unsigned int* outId, const void* pixels, int width,
                                       int height, int pitch, int hasAlpha,
                                       const unsigned int* mipLevels, bool deviceLocal) {
  UINT levels = 1;
  if (pixels == nullptr || !ChooseLevels(pCurrentContext, mipLevels, &levels) || pDevice == nullptr)
    return false;
  const D3DFORMAT format = hasAlpha != 0 ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  IDirect3DTexture9* texture = nullptr;
  const HRESULT hr = CreateFilledTexture(pDevice, pixels, width, height, pitch, levels, format,
                                         deviceLocal, true, &texture);
  if (FAILED(hr)) {
    hrLast = hr;
    return false;
  }
  // The id is the one most recently handed out for a first eye.
  const std::uint32_t id = lastTextureId + 1;
  nextSecondEyeId = id;
  IDirect3DTexture9* replaced = nullptr;
  try {
    Lock lock(&csSecondEye);
    TextureRecord& slot = secondEyeTextures[id];
    replaced = slot.texture;
    slot = TextureRecord{texture, width, height, pitch, hasAlpha, deviceLocal};
  } catch (const std::bad_alloc&) {
    texture->Release();
    hrLast = E_OUTOFMEMORY;
    return false;
  }
  r3d::SafeRelease(replaced);
  if (outId != nullptr) *outId = id;
  return true;
}

bool CD3DRenderer::AddStereoTexture(unsigned int* outId, const void* firstEyePixels,
                                    const void* secondEyePixels, int width, int height, int pitch,
                                    int hasAlpha, const unsigned int* mipLevels, bool deviceLocal) {
  UINT levels = 1;
  if (firstEyePixels == nullptr || secondEyePixels == nullptr ||
      !ChooseLevels(pCurrentContext, mipLevels, &levels) || pDevice == nullptr)
    return false;
  const D3DFORMAT format = hasAlpha != 0 ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  IDirect3DTexture9* first = nullptr;
  IDirect3DTexture9* second = nullptr;
  HRESULT hr = CreateFilledTexture(pDevice, firstEyePixels, width, height, pitch, levels, format,
                                   deviceLocal, true, &first);
  if (SUCCEEDED(hr))
    hr = CreateFilledTexture(pDevice, secondEyePixels, width, height, pitch, levels, format,
                             deviceLocal, true, &second);
  if (FAILED(hr)) {
    r3d::SafeRelease(first);
    hrLast = hr;
    return false;
  }
  const std::uint32_t id = NextTextureId();
  const TextureRecord firstRecord{first, width, height, pitch, hasAlpha, deviceLocal};
  const TextureRecord secondRecord{second, width, height, pitch, hasAlpha, deviceLocal};
  bool firstStored = false;
  IDirect3DTexture9* replaced = nullptr;
  try {
    {
      Lock lock(&csFirstEye);
      firstEyeTextures[id] = firstRecord;
      firstStored = true;
    }
    Lock lock(&csSecondEye);
    TextureRecord& slot = secondEyeTextures[id];
    // A second eye registered earlier under this id (possible only through
    // AddSecondEyeTexture before any first eye) is replaced, not leaked.
    replaced = slot.texture;
    slot = secondRecord;
  } catch (const std::bad_alloc&) {
    if (firstStored) {
      Lock lock(&csFirstEye);
      firstEyeTextures.erase(id);
    }
    first->Release();
    second->Release();
    hrLast = E_OUTOFMEMORY;
    return false;
  }
  r3d::SafeRelease(replaced);
  if (outId != nullptr) *outId = id;
  return true;
}

// Removes both eyes of the id and returns true when either existed. Names bound to the id through
// SetTextureName stay in their contexts.
bool CD3DRenderer::RemoveTexture(unsigned int id) {
  bool found = false;
  {
    Lock lock(&csFirstEye);
    auto it = firstEyeTextures.find(id);
    if (it != firstEyeTextures.end()) {
      r3d::SafeRelease(it->second.texture);
      firstEyeTextures.erase(it);
      found = true;
    }
  }
  Lock lock(&csSecondEye);
  auto it = secondEyeTextures.find(id);
  if (it != secondEyeTextures.end()) {
    r3d::SafeRelease(it->second.texture);
    secondEyeTextures.erase(it);
    found = true;
  }
  return found;
}

bool CD3DRenderer::SetTextureName(RenderContext* pContext, const WCHAR* szName, unsigned int id) {
  if (!IsLiveContext(pContext)) return false;
  try {
    pContext->textureNames[r3d::FoldAsciiCase(szName)] = id;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CD3DRenderer::FindTextureRecord(std::uint32_t id, bool secondEye, TextureRecord* record) {
  CRITICAL_SECTION* cs = secondEye ? &csSecondEye : &csFirstEye;
  const auto& map = secondEye ? secondEyeTextures : firstEyeTextures;
  Lock lock(cs);
  auto it = map.find(id);
  if (it == map.end()) return false;
  // The record is copied while the lock is held, but the copy adds no reference. Its texture
  // pointer is good only as long as the registry keeps the entry.
  if (record != nullptr) *record = it->second;
  return true;
}

bool CD3DRenderer::GetTextureInfo(unsigned int id, unsigned int* width, unsigned int* height,
                                  unsigned int* pitch, unsigned int* hasAlpha) {
  TextureRecord record;
  if (!FindTextureRecord(id, false, &record)) return false;
  // With second-eye textures on, both eyes must exist, and this lookup overwrites the record. The
  // values returned are then those of the second eye.
  if (bSecondEyeTextures && !FindTextureRecord(id, true, &record)) return false;
  if (width != nullptr) *width = static_cast<unsigned int>(record.width);
  if (height != nullptr) *height = static_cast<unsigned int>(record.height);
  if (pitch != nullptr) *pitch = static_cast<unsigned int>(record.pitch);
  if (hasAlpha != nullptr) *hasAlpha = static_cast<unsigned int>(record.hasAlpha);
  return true;
}

namespace {

// Copies rows into level 0 of a lockable texture and marks the whole texture dirty; false
// when the lock fails. `copy` receives the locked bits and pitch.
template <typename Copy>
bool UpdateLevelZero(IDirect3DTexture9* texture, Copy&& copy) {
  D3DLOCKED_RECT locked{};
  // A default-pool texture made with usage 0 cannot be locked in Direct3D 9, so for entries added
  // as device-local this path ends in false.
  if (texture->LockRect(0, &locked, nullptr, D3DLOCK_NO_DIRTY_UPDATE) != D3D_OK) return false;
  copy(static_cast<std::uint8_t*>(locked.pBits), static_cast<std::size_t>(locked.Pitch));
  texture->UnlockRect(0);
  texture->AddDirtyRect(nullptr);
  return true;
}

}  // namespace

// Writes the same picture into both eyes. The size arguments are ignored: each eye's recorded
// width and height decide how much is read, so the host buffer must cover that size at the given
// pitch.
bool CD3DRenderer::UpdateStereoTexture(unsigned int id, const void* pixels, int, int, int pitch) {
  TextureRecord eyes[2];
  if (pixels == nullptr || !FindTextureRecord(id, false, &eyes[0]) ||
      !FindTextureRecord(id, true, &eyes[1]))
    return false;
  for (const TextureRecord& eye : eyes) {
    if (eye.texture == nullptr) return false;
    const bool ok = UpdateLevelZero(eye.texture, [&](std::uint8_t* dst, std::size_t dstPitch) {
      r3d::CopyPixelRows(dst, dstPitch, pixels, static_cast<std::size_t>(pitch),
                         static_cast<std::size_t>(eye.width) * 4,
                         static_cast<std::size_t>(eye.height));
    });
    // The eyes are written one after the other, so a failure on the second leaves the first
    // already updated.
    if (!ok) return false;
  }
  return true;
}

bool CD3DRenderer::UpdateStereoTextureSideBySide(unsigned int id, const void* pixels, int width,
                                                 int height, int pitch) {
  TextureRecord eyes[2];
  if (pixels == nullptr || !FindTextureRecord(id, false, &eyes[0]) ||
      !FindTextureRecord(id, true, &eyes[1]))
    return false;
  // The caller's size is copied into each eye: a size outside either texture would write past
  // its rows, so it is refused before anything is written.
  for (const TextureRecord& eye : eyes) {
    if (eye.texture == nullptr || width < 0 || height < 0 || width > eye.width ||
        height > eye.height)
      return false;
  }
  const auto* src = static_cast<const std::uint8_t*>(pixels);
  // Here width is that of one eye, while pitch spans both halves. For two eyes of 256 pixels and a
  // pitch of 2048 bytes, the second half starts at byte 1024, which is pixel 256.
  const std::ptrdiff_t offsets[2] = {0, pitch / 2};
  for (int e = 0; e < 2; ++e) {
    const bool ok = UpdateLevelZero(eyes[e].texture, [&](std::uint8_t* dst, std::size_t dstPitch) {
      const std::uint8_t* row = src + offsets[e];
      for (int y = 0; y < height; ++y, dst += dstPitch, row += pitch)
        std::memcpy(dst, row, static_cast<std::size_t>(width) * 4);
    });
    if (!ok) return false;
  }
  return true;
}

bool CD3DRenderer::LoadFileTextures(const SceneDesc* pScene) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  if (pScene == nullptr || pScene->pObjects == nullptr || pScene->nObjects <= 0) return true;
  bool allLoaded = true;
  auto load = [&](const ObjectMaterial& material) {
    constexpr std::size_t kNameLength = sizeof material.szTextureFile / sizeof(char16_t);
    if (material.szTextureFile[0] == 0) return;  // the material names no file
    // The map is keyed by the folded name; the file is opened by the name as the scene gives
    // it, or failing that by the one file that matches it ignoring case.
    const r3d::WString name = r3d::FoldAsciiCase(material.szTextureFile, kNameLength);
    if (pCurrentContext->textureNames.count(name) != 0) return;
    if (fileTextures.count(name) != 0) return;
    r3d::WString path;
    for (std::size_t i = 0; i < kNameLength && material.szTextureFile[i] != 0; ++i)
      path.push_back(static_cast<WCHAR>(material.szTextureFile[i]));
    IDirect3DTexture9* texture = nullptr;
    const HRESULT hr = LoadTextureFile(pDevice, path, &texture);
    if (FAILED(hr) || texture == nullptr) {
      hrLast = FAILED(hr) ? hr : E_FAIL;
      allLoaded = false;
      return;
    }
    fileTextures[name] = texture;
  };
  try {
    for (std::int32_t o = 0; o < pScene->nObjects; ++o) {
      const SceneObject& object = pScene->pObjects[o];
      if (object.pMaterials != nullptr)
        for (std::int32_t m = 0; m < object.nMaterials; ++m) load(object.pMaterials[m]);
      if (object.pOpacityMaps != nullptr)
        for (std::int32_t m = 0; m < object.nOpacityMaps; ++m) load(object.pOpacityMaps[m]);
    }
  } catch (const std::bad_alloc&) {
    hrLast = E_OUTOFMEMORY;
    return false;
  }
  return allLoaded;
}

// Direct3D 9 requires default-pool resources to be released before a device reset, while managed
// ones survive it. File textures are created in the default pool too, so they are dropped along
// with the device-local entries.
void CD3DRenderer::PurgeDeviceLocalTextures() {
  auto purge = [](std::map<std::uint32_t, TextureRecord>& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.deviceLocal) {
        r3d::SafeRelease(it->second.texture);
        // erase returns the entry after the removed one, which is why the loop header has no
        // increment; stepping on from the erased iterator would be undefined.
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  };
  {
    Lock lock(&csFirstEye);
    purge(firstEyeTextures);
  }
  {
    Lock lock(&csSecondEye);
    purge(secondEyeTextures);
  }
  ReleaseFileTextures();
}
