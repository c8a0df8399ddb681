// The effects runtime of the software device: ID3DXEffect over the device's programmable path.
//
// There is no shader compiler here. An effect's byte form is a compact text that names
// techniques, passes, parameters (types and defaults) and sampler states; a pass's shader entries
// name vertex and pixel programs, C++ callables registered under those names before the effect
// is created. The form, one statement per line (blank lines and lines starting with '#' are
// skipped, tokens are separated by spaces or tabs):
//
//   r3dfx 1                                   first line, exactly
//   param <type> <name> [<default>...]        type: bool int float float2 float3 float4
//                                             float4x4 floatN (N floats, 1..256) texture
//   sampler <name> <texture-param> [<State>=<Value>...]
//                                             states MinFilter MagFilter MipFilter AddressU
//                                             AddressV (values NONE POINT LINEAR WRAP MIRROR
//                                             CLAMP BORDER or a number)
//   technique <name>                          starts a technique
//   pass <name> vs=<program|-> ps=<program> [rs<state>=<value>...]
//                                             belongs to the last technique; vs=- keeps the
//                                             vertices pre-transformed (D3DFVF_XYZRHW; the
//                                             floats from the first texture coordinate of the
//                                             FVF bound at BeginPass or CommitChanges become
//                                             the varyings); rs<n>=<v> sets render state n
//                                             while the pass runs
//
// Defaults are as many numbers as the type holds (matrices row by row); missing ones are 0.
// The byte form may end with a zero byte. Anything else fails D3DXCreateEffect with
// D3DXERR_INVALIDDATA and a line-numbered message in the error buffer, as do duplicate names,
// a pass before any technique, a program name that is not registered, and a program input
// that is missing from the effect or has the wrong type.
//
// Constants: a pass's programs see one block of floats, the vertex program's inputs first and
// then the pixel program's, each input taking its type's float count in declaration order of
// the program (bool and int are stored as floats). Each program's `constants` pointer starts
// at its own inputs. Samplers: the pixel program's k-th declared sampler is device sampler k.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../d3d9/pipeline/Programmable.h"

namespace softd3dx {

struct EffectVertexProgram {
  std::vector<std::string> inputs;  // parameter names, in constant-block order
  unsigned varyings = 0;            // floats written after x, y, z, w
  std::function<void(const softd3d::VertexProgramArgs&)> run;
};

struct EffectPixelProgram {
  std::vector<std::string> inputs;
  std::vector<std::string> samplers;  // sampler parameter names; index = device sampler
  unsigned varyings = 0;              // floats read; at most what the vertex program writes
  std::function<void(const softd3d::PixelProgramArgs&)> run;
};

// Registration replaces an earlier program of the same name; effects created before keep
// the program they resolved. Thread-safe.
void RegisterEffectVertexProgram(const std::string& name, EffectVertexProgram program);
void RegisterEffectPixelProgram(const std::string& name, EffectPixelProgram program);

}  // namespace softd3dx
