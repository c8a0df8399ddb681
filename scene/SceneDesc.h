// The per-frame scene records the host hands to the renderer. They are a binary interface:
// every offset and size is fixed (little-endian, 64-bit pointers, IEEE floats, row-major
// matrices with row vectors). Reserved stretches are not read.
#pragma once

#include <cstddef>
#include <cstdint>

// 52 bytes: 12 for position, 12 for normal, 16 for colour, 8 for texture coordinates and 4
// reserved. The reserved bytes must stay, since they set the stride between vertices.
struct SceneVertex {
  float vPosition[3];
  float vNormal[3];
  float vColor[4];  // red, green, blue, alpha in 0..1
  float vTexCoord[2];
  std::uint8_t reserved[4];
};

// Carries its three vertices in full, so triangle-list geometry needs no index array and shared
// corners are repeated.
struct SceneTriangle {
  SceneVertex vertices[3];  // in drawing order
};

// Fourteen packed floats. BuildMaterialLists turns each record into one device material and copies
// fAlpha into all four colours.
struct MaterialColor {
  float vAmbient[3];
  float vDiffuse[3];
  float vSpecular[3];
  float vEmissive[3];
  float fAlpha;  // for all four colours
  // Converted to a specular power on a logarithmic scale: each doubling adds 10.
  float fShininess;
};

// Used for materials (textures) and for opacity maps.
struct ObjectMaterial {
  std::uint8_t reserved[4];
  // May fill all 260 bytes without a terminator, so readers have to bound their scan by the array
  // length.
  char szName[260];
  char16_t szTextureFile[260];  // UTF-16, compared lower-cased
};

// One run of triangles within an object, with its material, opacity map and colour chosen by
// index.
struct ObjectPart {
  std::uint8_t bEnabled;
  // Spells out the gap the compiler would insert anyway, so that nTriangles lands on offset 4.
  std::uint8_t reserved0[3];
  std::int32_t nTriangles;
  const SceneTriangle* pTriangles;  // triangle-list mode
  std::int32_t nMaterial;           // negative: none
  std::int32_t nOpacityMap;         // negative: none
  std::int32_t nColor;              // negative: none
  std::uint8_t reserved1[4];
};

// Each count stands apart from its array and the host fills in both. Go through RecordCount, which
// treats a negative count or a null array as empty. The four bytes after most counts put the next
// pointer on an 8-byte boundary.
struct SceneObject {
  char szName[260];
  std::uint8_t bVisible;
  std::uint8_t bGeometryChanged;
  std::uint8_t reserved0[2];
  // With row vectors the translation sits in elements 12 to 14.
  float mWorld[16];
  // Counts triangles, not indices: 10 here means that pIndices holds 30 entries.
  std::int32_t nIndexedTriangles;
  std::int32_t nVertices;
  const SceneVertex* pVertices;  // indexed mode
  const std::uint32_t* pIndices;  // indexed mode: 3 per triangle
  std::int32_t nParts;
  std::uint8_t reserved1[4];
  const ObjectPart* pParts;
  std::int32_t nMaterials;
  std::uint8_t reserved2[4];
  const ObjectMaterial* pMaterials;
  std::int32_t nOpacityMaps;
  std::uint8_t reserved3[4];
  const ObjectMaterial* pOpacityMaps;  // may be null when nOpacityMaps is 0
  std::int32_t nColors;
  std::uint8_t reserved4[4];
  const MaterialColor* pColors;
  float vBoundsMin[3];
  float vBoundsMax[3];
  std::uint8_t reserved5[8];
};

// 260 reserved bytes and fifteen 4-byte fields make 320, so cameras[1] of a scene starts 320 bytes
// after cameras[0].
struct SceneCamera {
  std::uint8_t reserved0[260];
  std::uint32_t bProjectionOff;
  float fFovDegrees;
  float fAspect;
  float reserved1;
  float fNear;
  float fFar;
  float vEye[3];
  float vTarget[3];
  float vUp[3];
};

// All members are 4-byte aligned, so the size stays 324 and lights follow one another in the array
// without padding.
struct SceneLight {
  std::uint8_t reserved0[260];
  float vPosition[3];
  float vDirection[3];
  float vColor[3];
  std::uint8_t reserved1[4];
  // Other values are drawn as the default directional light.
  std::int32_t nType;         // 0 point, 1 directional, 2 spot
  std::int32_t nAttenuation;  // 0 constant, 1 linear, 2 quadratic
  float fAttenuationDistance;
  // The outer and inner angles are whole cone angles and are read only for spot lights.
  float fOuterAngle;  // degrees
  float fInnerAngle;  // degrees
  // 100 keeps vColor as it is; 50 halves it.
  float fIntensity;   // percent
};

// The 264 reserved bytes are a multiple of 8, so the two counts that follow bring pMatrices to
// offset 272, which is aligned.
struct SceneText {
  std::uint8_t reserved[264];
  std::int32_t nMatrices;
  std::int32_t nMatrixIndex;
  const float* pMatrices;  // nMatrices 4x4 matrices
};

// Root of the frame's data. It holds the cameras by value and only points to lights, objects and
// texts, so the host must keep those arrays alive while a render call runs.
struct SceneDesc {
  std::uint32_t nCoordSystem;  // 1: left-handed
  // Chooses for the whole scene between pVertices with pIndices and the parts' pTriangles; the two
  // are not mixed within a frame.
  std::uint8_t bIndexedGeometry;
  std::uint8_t reserved0[3];
  SceneCamera cameras[3];  // 0 alternative, 1 main and first eye, 2 second eye
  std::int32_t nLights;
  std::uint8_t reserved1[4];
  const SceneLight* pLights;
  std::int32_t nObjects;
  std::uint8_t reserved2[4];
  const SceneObject* pObjects;
  std::int32_t nTexts;
  std::uint8_t reserved3[4];
  const SceneText* pTexts;
  std::uint8_t reserved4[8];
  const float* pSceneMatrix;  // null or a matrix applied after every world matrix
};

// With 4-byte pointers every field after the first pointer would move, so such a build has to stop
// here.
static_assert(sizeof(void*) == 8, "the scene records assume 64-bit pointers");

// The checks below tie the records to the host's layout. If one fails after an edit, restore the
// field's place or size rather than adjust the number, because the host writes by these offsets.
static_assert(sizeof(SceneVertex) == 52);
static_assert(offsetof(SceneVertex, vNormal) == 12);
static_assert(offsetof(SceneVertex, vColor) == 24);
static_assert(offsetof(SceneVertex, vTexCoord) == 40);
static_assert(sizeof(SceneTriangle) == 156);

static_assert(sizeof(MaterialColor) == 56);
static_assert(offsetof(MaterialColor, vDiffuse) == 12);
static_assert(offsetof(MaterialColor, vSpecular) == 24);
static_assert(offsetof(MaterialColor, vEmissive) == 36);
static_assert(offsetof(MaterialColor, fAlpha) == 48);
static_assert(offsetof(MaterialColor, fShininess) == 52);

static_assert(sizeof(ObjectMaterial) == 784);
static_assert(offsetof(ObjectMaterial, szName) == 4);
// 4 + 260 = 264, an even offset, so the UTF-16 array needs no padding in front of it.
static_assert(offsetof(ObjectMaterial, szTextureFile) == 264);

static_assert(sizeof(ObjectPart) == 32);
static_assert(offsetof(ObjectPart, nTriangles) == 4);
static_assert(offsetof(ObjectPart, pTriangles) == 8);
static_assert(offsetof(ObjectPart, nMaterial) == 16);
static_assert(offsetof(ObjectPart, nOpacityMap) == 20);
static_assert(offsetof(ObjectPart, nColor) == 24);

static_assert(sizeof(SceneObject) == 448);
static_assert(offsetof(SceneObject, bVisible) == 260);
static_assert(offsetof(SceneObject, bGeometryChanged) == 261);
static_assert(offsetof(SceneObject, mWorld) == 264);
static_assert(offsetof(SceneObject, nIndexedTriangles) == 328);
static_assert(offsetof(SceneObject, nVertices) == 332);
static_assert(offsetof(SceneObject, pVertices) == 336);
static_assert(offsetof(SceneObject, pIndices) == 344);
static_assert(offsetof(SceneObject, nParts) == 352);
static_assert(offsetof(SceneObject, pParts) == 360);
static_assert(offsetof(SceneObject, nMaterials) == 368);
static_assert(offsetof(SceneObject, pMaterials) == 376);
static_assert(offsetof(SceneObject, nOpacityMaps) == 384);
static_assert(offsetof(SceneObject, pOpacityMaps) == 392);
static_assert(offsetof(SceneObject, nColors) == 400);
static_assert(offsetof(SceneObject, pColors) == 408);
static_assert(offsetof(SceneObject, vBoundsMin) == 416);
static_assert(offsetof(SceneObject, vBoundsMax) == 428);

static_assert(sizeof(SceneCamera) == 320);
static_assert(offsetof(SceneCamera, bProjectionOff) == 260);
static_assert(offsetof(SceneCamera, fFovDegrees) == 264);
static_assert(offsetof(SceneCamera, fAspect) == 268);
static_assert(offsetof(SceneCamera, fNear) == 276);
static_assert(offsetof(SceneCamera, fFar) == 280);
static_assert(offsetof(SceneCamera, vEye) == 284);
static_assert(offsetof(SceneCamera, vTarget) == 296);
static_assert(offsetof(SceneCamera, vUp) == 308);

static_assert(sizeof(SceneLight) == 324);
static_assert(offsetof(SceneLight, vPosition) == 260);
static_assert(offsetof(SceneLight, vDirection) == 272);
static_assert(offsetof(SceneLight, vColor) == 284);
static_assert(offsetof(SceneLight, nType) == 300);
static_assert(offsetof(SceneLight, nAttenuation) == 304);
static_assert(offsetof(SceneLight, fAttenuationDistance) == 308);
static_assert(offsetof(SceneLight, fOuterAngle) == 312);
static_assert(offsetof(SceneLight, fInnerAngle) == 316);
static_assert(offsetof(SceneLight, fIntensity) == 320);

static_assert(sizeof(SceneText) == 280);
static_assert(offsetof(SceneText, nMatrices) == 264);
static_assert(offsetof(SceneText, nMatrixIndex) == 268);
static_assert(offsetof(SceneText, pMatrices) == 272);

static_assert(sizeof(SceneDesc) == 1032);
static_assert(offsetof(SceneDesc, bIndexedGeometry) == 4);
static_assert(offsetof(SceneDesc, cameras) == 8);
// Written through the camera size because offsetof with an array element is not portable: 8 + 320
// = 328 and 8 + 640 = 648.
static_assert(offsetof(SceneDesc, cameras) + sizeof(SceneCamera) == 328);
static_assert(offsetof(SceneDesc, cameras) + 2 * sizeof(SceneCamera) == 648);
static_assert(offsetof(SceneDesc, nLights) == 968);
static_assert(offsetof(SceneDesc, pLights) == 976);
static_assert(offsetof(SceneDesc, nObjects) == 984);
static_assert(offsetof(SceneDesc, pObjects) == 992);
static_assert(offsetof(SceneDesc, nTexts) == 1000);
static_assert(offsetof(SceneDesc, pTexts) == 1008);
// pTexts ends at 1016 and eight reserved bytes follow, which puts the last pointer at 1024 and the
// total at 1032.
static_assert(offsetof(SceneDesc, pSceneMatrix) == 1024);
