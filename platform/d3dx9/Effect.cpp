// D3DXCreateEffect and ID3DXEffect over the software device's programmable path; the byte form
// and the program registry are described in Effect.h.
#include "Effect.h"

#include <d3dx9.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <locale>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ComObject.h"
#include "Device.h"
#include "pipeline/PipelineTypes.h"

namespace softd3dx {
namespace {

// ---- registry ----------------------------------------------------------------------------------
struct Registry {
  // Guards both maps. ParsePass holds it just while it copies the shared pointers out, so programs
  // run without it.
  std::mutex mutex;
  // Shared pointers, so a pass that found its program keeps it alive even after the name is
  // registered again with another one.
  std::map<std::string, std::shared_ptr<const EffectVertexProgram>> vertex;
  std::map<std::string, std::shared_ptr<const EffectPixelProgram>> pixel;
};

// The registry is built on the first call, so programs can be registered from static initialisers
// in other files whatever order those run in.
Registry& Programs() {
  static Registry registry;
  return registry;
}

// Input name of the built-in pass-through program: the device viewport (x, y, width, height,
// minZ, maxZ) and the byte offset of the first texture coordinate in the device's FVF, filled
// in by the runtime rather than from a parameter (so an FVF set after BeginPass needs
// CommitChanges).
constexpr const char* kViewportInput = "$viewport";
// Six viewport values and one offset. The array built in ApplyPassData and the indices vp[0] to
// vp[6] in PassThroughProgram must keep this size and order.
constexpr unsigned kViewportFloats = 7;

// vs=-: pre-transformed positions (x, y, z, rhw in pixels) turned back into clip space, so that
// the shared viewport transform puts them where fixed function would; the texture coordinates
// after the position become the varyings (missing ones 0).
std::shared_ptr<const EffectVertexProgram> PassThroughProgram(unsigned varyings) {
  // A new program for each pass that asks for it, because the number of varyings to write is fixed
  // in the closure.
  auto p = std::make_shared<EffectVertexProgram>();
  p->inputs = {kViewportInput};
  p->varyings = varyings;
  p->run = [varyings](const softd3d::VertexProgramArgs& a) {
    // The viewport is this program's sole input and vertex inputs lead the constant block, so it
    // starts at index 0.
    const float* vp = a.constants;
    const float zRange = vp[5] - vp[4];
    const unsigned first = static_cast<unsigned>(vp[6]);
    // Floats left in the vertex after the position and colours. With a stride of 28 and first = 20
    // there are 2; the comparison keeps the unsigned subtraction from wrapping when the vertex
    // ends at or before `first`.
    const unsigned available = a.stride > first ? (a.stride - first) / 4 : 0;
    for (std::size_t i = 0; i < a.count; ++i) {
      float in[4];
      const std::uint8_t* src = a.vertices + i * a.stride;
      std::memcpy(in, src, sizeof in);
      // The fourth component is 1/w, so 0.5 gives w = 2. A zero takes w = 1 instead of dividing by
      // zero.
      const float w = in[3] != 0.0f ? 1.0f / in[3] : 1.0f;
      float* o = a.out + i * a.outStride;
      // Inverse of the viewport transform, multiplied by w because the perspective divide comes
      // later. With X = 0, Width = 640, x = 480 and w = 2 this is (960 / 640 - 1) * 2 = 1, which
      // divides back to 0.5.
      o[0] = ((in[0] - vp[0]) * 2.0f / vp[2] - 1.0f) * w;
      // Pixel rows grow downwards and clip-space y upwards, hence the reversed sign: the
      // viewport's top edge becomes +w.
      o[1] = (1.0f - (in[1] - vp[1]) * 2.0f / vp[3]) * w;
      // Undoes the MinZ to MaxZ scaling. An empty depth range cannot be inverted, so z then passes
      // through as it is.
      o[2] = (zRange != 0.0f ? (in[2] - vp[4]) / zRange : in[2]) * w;
      o[3] = w;
      for (unsigned k = 0; k < varyings; ++k) {
        float value = 0.0f;
        // Copied bytewise, since the vertex stream promises no float alignment.
        if (k < available) std::memcpy(&value, src + first + 4 * k, 4);
        o[4 + k] = value;
      }
    }
  };
  return p;
}

// ---- effect description ------------------------------------------------------------------------
enum class ParamType { kBool, kInt, kFloat, kTexture, kSampler };

// A numeric parameter owns `floats` consecutive entries of Effect::values_ from `offset` on.
// Textures and samplers keep floats at 0, which is how the scalar setters, GetFloat and
// ResolveInputs tell them apart.
struct Parameter {
  std::string name;
  ParamType type = ParamType::kFloat;
  unsigned floats = 0;                       // values held (bool and int: 1)
  std::size_t offset = 0;                    // into Effect::values_
  IDirect3DBaseTexture9* texture = nullptr;  // kTexture; holds a reference
  // kSampler
  std::size_t textureParam = 0;
  // (sampler state, value) pairs in the order of the text; BeginPass sets them in that order, so a
  // state named twice ends with its last value.
  std::vector<std::pair<DWORD, DWORD>> samplerStates;
};

struct Input {
  std::size_t param;  // index into params; SIZE_MAX for the viewport
  unsigned floats;
};

// A pass is complete once ParsePass has stored it. It refers to parameters by index, not by
// pointer, because params_ can still grow and move while later lines are parsed.
struct Pass {
  std::string name;
  // (render state, value) pairs, set in the order of the text.
  std::vector<std::pair<DWORD, DWORD>> renderStates;
  std::vector<Input> vertexInputs, pixelInputs;
  std::vector<std::size_t> samplers;  // sampler parameters, by device sampler
  std::shared_ptr<const softd3d::ProgramPair> programs;
  // Vertex and pixel constants together; ApplyPassData reserves this much.
  std::size_t constantFloats = 0;
};

struct Technique {
  std::string name;
  std::vector<Pass> passes;
};

// Stands for "none" wherever an index is kept: no parameter, no technique, no active pass, and the
// viewport among a pass's inputs.
constexpr std::size_t kNoParam = static_cast<std::size_t>(-1);

struct Named {
  const char* name;
  DWORD value;
};

constexpr Named kSamplerStates[] = {{"AddressU", D3DSAMP_ADDRESSU},
                                    {"AddressV", D3DSAMP_ADDRESSV},
                                    {"MagFilter", D3DSAMP_MAGFILTER},
                                    {"MinFilter", D3DSAMP_MINFILTER},
                                    {"MipFilter", D3DSAMP_MIPFILTER}};
// One table serves filters and address modes alike, so values repeat: POINT and WRAP are both 1.
constexpr Named kStateValues[] = {{"NONE", 0},   {"POINT", 1}, {"LINEAR", 2}, {"WRAP", 1},
                                  {"MIRROR", 2}, {"CLAMP", 3}, {"BORDER", 4}};

// Reads an unsigned decimal number without sign or spaces; *out is written on success alone. Ten
// digits at most cannot overflow the 64-bit sum, and the final comparison then refuses values over
// 32 bits, such as 4294967296.
bool ParseNumber(const std::string& text, DWORD* out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// Uses the classic locale, so the decimal separator is a point whatever locale the process has
// set.
bool ParseFloat(const std::string& text, float* out) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  float v = 0.0f;
  in >> v;
  // The whole token must be consumed: "1.5" reaches the end of the stream, while "1.5x" leaves a
  // character behind and is refused.
  if (in.fail() || !in.eof()) return false;
  *out = v;
  return true;
}

// Names match exactly, case included. *out stays untouched on a miss, so ParseSampler can go on to
// try the text as a number.
bool Lookup(const Named* table, std::size_t count, const std::string& name, DWORD* out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (name == table[i].name) {
      *out = table[i].value;
      return true;
    }
  }
  return false;
}

// The order of calls is Begin, then BeginPass and EndPass for each pass, then End; begun_ and
// pass_ record where the caller is, and calls out of order return D3DERR_INVALIDCALL. Parameter
// values live on the CPU side in params_ and values_ and reach the device through ApplyPassData.
class Effect final : public ID3DXEffect {
 public:
  // The reference keeps the device alive until the destructor, which may still need it to restore
  // state.
  explicit Effect(softd3d::Device* device) : device_(device) { device_->AddRef(); }

  // Parses `text`; on failure returns false with a message in *error.
  bool Parse(const std::string& text, std::string* error);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    return softd3d::QueryChain(this, riid, ppvObject, {&IID_IUnknown});
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const ULONG n = refs_.Drop();
    if (n == 0) delete this;
    return n;
  }

  // ID3DXEffect
  D3DXHANDLE GetParameterByName(D3DXHANDLE hParameter, const char* pName) override {
    // A handle is the address of the parameter's own name string. It stays valid for the life of
    // the effect, since params_ no longer changes once parsing is over.
    if (hParameter != nullptr || pName == nullptr) return nullptr;  // no structures here
    for (const Parameter& p : params_)
      if (p.name == pName) return p.name.c_str();
    return nullptr;
  }
  D3DXHANDLE GetTechniqueByName(const char* pName) override {
    if (pName == nullptr) return nullptr;
    for (const Technique& t : techniques_)
      if (t.name == pName) return t.name.c_str();
    return nullptr;
  }
  HRESULT SetTechnique(D3DXHANDLE hTechnique) override {
    const std::size_t t = FindTechnique(hTechnique);
    // Refused between Begin and End: BeginPass and CommitChanges index the passes of technique_,
    // and the saved state was gathered from that technique.
    if (t == kNoParam || begun_) return D3DERR_INVALIDCALL;
    technique_ = t;
    return D3D_OK;
  }
  D3DXHANDLE GetCurrentTechnique() override {
    return technique_ < techniques_.size() ? techniques_[technique_].name.c_str() : nullptr;
  }
  HRESULT SetBool(D3DXHANDLE h, BOOL b) override { return SetScalar(h, b != FALSE ? 1.0f : 0.0f); }
  // All numeric values are stored as floats, so integers beyond 2^24 in magnitude may be rounded.
  HRESULT SetInt(D3DXHANDLE h, INT n) override { return SetScalar(h, static_cast<float>(n)); }
  HRESULT SetFloat(D3DXHANDLE h, float f) override { return SetScalar(h, f); }
  HRESULT SetVector(D3DXHANDLE h, const D3DXVECTOR4* v) override {
    if (v == nullptr) return D3DERR_INVALIDCALL;
    const float values[4] = {v->x, v->y, v->z, v->w};
    return SetFloats(h, values, 4, false);
  }
  HRESULT SetMatrix(D3DXHANDLE h, const D3DXMATRIX* m) override {
    if (m == nullptr) return D3DERR_INVALIDCALL;
    float values[16];
    // The sixteen floats keep their order in memory; nothing is transposed here.
    std::memcpy(values, m, sizeof values);
    return SetFloats(h, values, 16, true);
  }
  HRESULT SetTexture(D3DXHANDLE h, IDirect3DBaseTexture9* texture) override {
    const std::size_t i = FindParam(h);
    if (i == kNoParam || params_[i].type != ParamType::kTexture) return D3DERR_INVALIDCALL;
    // The new texture is referenced before the old one is released, so setting the texture already
    // held cannot destroy it.
    if (texture != nullptr) texture->AddRef();
    if (params_[i].texture != nullptr) params_[i].texture->Release();
    params_[i].texture = texture;
    return D3D_OK;
  }
  HRESULT GetFloat(D3DXHANDLE h, float* pf) override {
    const std::size_t i = FindParam(h);
    // Any numeric parameter will do; for a vector or matrix the first float is returned.
    if (pf == nullptr || i == kNoParam || params_[i].floats == 0) return D3DERR_INVALIDCALL;
    *pf = values_[params_[i].offset];
    return D3D_OK;
  }
  HRESULT GetMatrix(D3DXHANDLE h, D3DXMATRIX* m) override {
    const std::size_t i = FindParam(h);
    if (m == nullptr || i == kNoParam || params_[i].floats < 16) return D3DERR_INVALIDCALL;
    std::memcpy(static_cast<void*>(m), &values_[params_[i].offset], 16 * sizeof(float));
    return D3D_OK;
  }
  HRESULT Begin(UINT* pPasses, DWORD Flags) override;
  HRESULT BeginPass(UINT Pass) override;
  HRESULT CommitChanges() override;
  HRESULT EndPass() override {
    // Ending a pass leaves its states, textures and programs on the device. The next pass sets its
    // own over them, and End restores what Begin saved.
    if (pass_ == kNoParam) return D3DERR_INVALIDCALL;
    pass_ = kNoParam;
    return D3D_OK;
  }
  HRESULT End() override;
  HRESULT OnLostDevice() override { return D3D_OK; }
  HRESULT OnResetDevice() override { return D3D_OK; }

 private:
  // Private, so that Release is the way to destroy an effect. An open Begin is ended first, which
  // restores the device and drops the saved textures' references; the device's own reference must
  // go last.
  ~Effect() {
    if (begun_) End();
    for (Parameter& p : params_)
      if (p.texture != nullptr) p.texture->Release();
    device_->Release();
  }

  // Accepts a handle from GetParameterByName or a plain name. Addresses are compared first, so a
  // real handle is found without comparing text; the second loop compares the characters. Returns
  // kNoParam for null or unknown names.
  std::size_t FindParam(D3DXHANDLE h) const {
    if (h == nullptr) return kNoParam;
    for (std::size_t i = 0; i < params_.size(); ++i)
      if (params_[i].name.c_str() == h) return i;
    for (std::size_t i = 0; i < params_.size(); ++i)
      if (params_[i].name == h) return i;
    return kNoParam;
  }
  // Works as FindParam does, over the techniques.
  std::size_t FindTechnique(D3DXHANDLE h) const {
    if (h == nullptr) return kNoParam;
    for (std::size_t i = 0; i < techniques_.size(); ++i)
      if (techniques_[i].name.c_str() == h) return i;
    for (std::size_t i = 0; i < techniques_.size(); ++i)
      if (techniques_[i].name == h) return i;
    return kNoParam;
  }
  // Writes the first float of any numeric parameter and leaves the others of a vector or matrix as
  // they were.
  HRESULT SetScalar(D3DXHANDLE h, float value) {
    const std::size_t i = FindParam(h);
    if (i == kNoParam || params_[i].floats == 0) return D3DERR_INVALIDCALL;
    values_[params_[i].offset] = value;
    return D3D_OK;
  }
  // A vector fills at most the parameter; a matrix needs a parameter of 16 floats or more.
  HRESULT SetFloats(D3DXHANDLE h, const float* v, unsigned n, bool matrix) {
    const std::size_t i = FindParam(h);
    if (i == kNoParam) return D3DERR_INVALIDCALL;
    const Parameter& p = params_[i];
    if (p.type != ParamType::kFloat || (matrix && p.floats < 16)) return D3DERR_INVALIDCALL;
    // The smaller of the two sizes: SetVector on a float2 copies x and y, and on a float8 it fills
    // the first four floats and keeps the rest.
    const unsigned count = std::min(n, p.floats);
    std::memcpy(&values_[p.offset], v, count * sizeof(float));
    return D3D_OK;
  }
  bool ParseParam(const std::vector<std::string>& tokens, std::string* error);
  bool ParseSampler(const std::vector<std::string>& tokens, std::string* error);
  bool ParsePass(const std::vector<std::string>& tokens, std::string* error);
  bool ResolveInputs(const std::vector<std::string>& names, std::vector<Input>* out,
                     std::string* error);
  // Binds the pass's textures and programs with the parameters' current values.
  void ApplyPassData(const Pass& pass);

  softd3d::RefCount refs_;
  softd3d::Device* device_;
  std::vector<Parameter> params_;
  std::vector<float> values_;
  std::vector<Technique> techniques_;
  // The first technique is the default; Parse makes sure that there is one.
  std::size_t technique_ = 0;
  bool begun_ = false;
  // Index of the pass between BeginPass and EndPass, kNoParam outside them.
  std::size_t pass_ = kNoParam;

  // What Begin saved for End.
  bool restoreStates_ = false, restoreSamplers_ = false, restorePrograms_ = false;
  std::vector<std::pair<D3DRENDERSTATETYPE, DWORD>> savedRenderStates_;
  // What one sampler unit had before Begin. `texture` carries the reference GetTexture gave, which
  // End releases; `states` lists just the states that the technique's passes will set.
  struct SavedSampler {
    DWORD unit;
    IDirect3DBaseTexture9* texture;
    std::vector<std::pair<D3DSAMPLERSTATETYPE, DWORD>> states;
  };
  std::vector<SavedSampler> savedSamplers_;
};

// Splits at spaces, tabs and carriage returns, so lines ending in CR LF read the same as lines
// ending in LF. No token is ever empty, which lets Parse look at tokens[0][0].
std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  std::string current;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next token.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Handles one statement per line and resolves names at once, so parameters must come before the
// samplers and passes that use them. It stops at the first error and may leave the effect partly
// filled; the caller then releases it.
bool Effect::Parse(const std::string& text, std::string* error) {
  std::istringstream in(text);
  std::string line;
  unsigned number = 0;
  bool header = false;
  while (std::getline(in, line)) {
    ++number;
    const std::vector<std::string> tokens = Tokens(line);
    // Blank and comment lines are skipped after being counted, so line numbers in messages match
    // the text. A # starts a comment only at the beginning of a line's first token.
    if (tokens.empty() || tokens[0][0] == '#') continue;
    std::string message;
    bool ok = false;
    // The first line that is neither blank nor a comment must be the header.
    if (!header) {
      ok = tokens.size() == 2 && tokens[0] == "r3dfx" && tokens[1] == "1";
      if (!ok) message = "expected the header \"r3dfx 1\"";
      header = true;
    } else if (tokens[0] == "param") {
      ok = ParseParam(tokens, &message);
    } else if (tokens[0] == "sampler") {
      ok = ParseSampler(tokens, &message);
    } else if (tokens[0] == "technique") {
      // Names must be unique because lookups by name return the first match.
      ok = tokens.size() == 2 && GetTechniqueByName(tokens[1].c_str()) == nullptr;
      if (ok)
        techniques_.push_back(Technique{tokens[1], {}});
      else
        message = "a technique needs one name, not used before";
    } else if (tokens[0] == "pass") {
      ok = ParsePass(tokens, &message);
    } else {
      message = "unknown statement '" + tokens[0] + "'";
    }
    if (!ok) {
      *error = "effect line " + std::to_string(number) + ": " + message;
      return false;
    }
  }
  if (!header) {
    *error = "effect: empty";
    return false;
  }
  if (techniques_.empty()) {
    *error = "effect: no technique";
    return false;
  }
  // Checked at the end, since a technique's passes follow on later lines.
  for (const Technique& t : techniques_) {
    if (t.passes.empty()) {
      *error = "effect: technique " + t.name + " has no pass";
      return false;
    }
  }
  return true;
}

// Form: param <type> <name> [defaults]. For example, "param float3 Tint 1 0.5" makes three floats
// holding 1, 0.5 and 0.
bool Effect::ParseParam(const std::vector<std::string>& tokens, std::string* error) {
  if (tokens.size() < 3) {
    *error = "a parameter needs a type and a name";
    return false;
  }
  // Samplers are stored in params_ too, so parameters and samplers share one set of names.
  if (GetParameterByName(nullptr, tokens[2].c_str()) != nullptr) {
    *error = "parameter " + tokens[2] + " declared twice";
    return false;
  }
  Parameter p;
  p.name = tokens[2];
  const std::string& type = tokens[1];
  if (type == "bool") {
    p.type = ParamType::kBool;
    p.floats = 1;
  } else if (type == "int") {
    p.type = ParamType::kInt;
    p.floats = 1;
  } else if (type == "float") {
    p.floats = 1;
  } else if (type == "float4x4") {
    p.floats = 16;
  } else if (type == "texture") {
    // Holds no floats, so the count check below refuses any default for it.
    p.type = ParamType::kTexture;
  } else if (type.size() > 5 && type.compare(0, 5, "float") == 0) {
    // The digits after "float" give the size, 1 to 256: "float12" holds 12 values. "float3x3"
    // fails here because "3x3" is not a number; float4x4 was matched before.
    DWORD n = 0;
    if (!ParseNumber(type.substr(5), &n) || n == 0 || n > 256) {
      *error = "unknown type '" + type + "'";
      return false;
    }
    p.floats = n;
  } else {
    *error = "unknown type '" + type + "'";
    return false;
  }
  // At least three tokens are present, so the subtraction cannot wrap.
  if (tokens.size() - 3 > p.floats) {
    *error = "too many defaults for " + p.name;
    return false;
  }
  // The parameter takes the next free stretch of values_: after a lone float4x4, a float3 gets
  // offset 16 and the array grows to 19. Values without a default stay 0.
  p.offset = values_.size();
  values_.resize(values_.size() + p.floats, 0.0f);
  for (std::size_t i = 3; i < tokens.size(); ++i) {
    if (!ParseFloat(tokens[i], &values_[p.offset + i - 3])) {
      *error = "bad default '" + tokens[i] + "' for " + p.name;
      return false;
    }
  }
  params_.push_back(std::move(p));
  return true;
}

// Form: sampler <name> <texture parameter> [State=Value ...]. The texture's index is stored rather
// than the texture, so a later SetTexture is seen by the samplers built on it.
bool Effect::ParseSampler(const std::vector<std::string>& tokens, std::string* error) {
  if (tokens.size() < 3 || GetParameterByName(nullptr, tokens[1].c_str()) != nullptr) {
    *error = "a sampler needs a new name and a texture parameter";
    return false;
  }
  Parameter p;
  p.name = tokens[1];
  p.type = ParamType::kSampler;
  p.textureParam = FindParam(tokens[2].c_str());
  if (p.textureParam == kNoParam || params_[p.textureParam].type != ParamType::kTexture) {
    *error = "sampler " + p.name + ": '" + tokens[2] + "' is not a texture parameter";
    return false;
  }
  for (std::size_t i = 3; i < tokens.size(); ++i) {
    const std::size_t eq = tokens[i].find('=');
    DWORD state = 0, value = 0;
    // The test for '=' must come first, as the substrings depend on its position. A value is
    // looked up by name and then tried as a number, so MinFilter=LINEAR and MinFilter=2 mean the
    // same.
    if (eq == std::string::npos ||
        !Lookup(kSamplerStates, std::size(kSamplerStates), tokens[i].substr(0, eq), &state) ||
        !(Lookup(kStateValues, std::size(kStateValues), tokens[i].substr(eq + 1), &value) ||
          ParseNumber(tokens[i].substr(eq + 1), &value))) {
      *error = "sampler " + p.name + ": bad state '" + tokens[i] + "'";
      return false;
    }
    p.samplerStates.emplace_back(state, value);
  }
  params_.push_back(std::move(p));
  return true;
}

// Turns a program's input names into parameter indices and sizes. Their order is the order in
// which the program finds its constants.
bool Effect::ResolveInputs(const std::vector<std::string>& names, std::vector<Input>* out,
                           std::string* error) {
  for (const std::string& name : names) {
    if (name == kViewportInput) {
      out->push_back(Input{kNoParam, kViewportFloats});
      continue;
    }
    const std::size_t i = FindParam(name.c_str());
    // Bool and int parameters pass as well, each as one float; textures and samplers hold none and
    // are refused.
    if (i == kNoParam || params_[i].floats == 0) {
      *error = "program input " + name + " is not a numeric parameter of the effect";
      return false;
    }
    out->push_back(Input{i, params_[i].floats});
  }
  return true;
}

// Form: pass <name> vs=<program> ps=<program> [rsN=V ...], added to the technique declared last.
// The pass is stored at the very end, so an error leaves the technique's list unchanged.
bool Effect::ParsePass(const std::vector<std::string>& tokens, std::string* error) {
  if (techniques_.empty()) {
    *error = "a pass outside a technique";
    return false;
  }
  if (tokens.size() < 2) {
    *error = "a pass needs a name";
    return false;
  }
  Technique& technique = techniques_.back();
  for (const Pass& other : technique.passes) {
    if (other.name == tokens[1]) {
      *error = "pass " + tokens[1] + " declared twice";
      return false;
    }
  }
  Pass pass;
  pass.name = tokens[1];
  std::string vsName, psName;
  bool haveVs = false, havePs = false;
  for (std::size_t i = 2; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) {
      *error = "bad pass item '" + t + "'";
      return false;
    }
    const std::string key = t.substr(0, eq), value = t.substr(eq + 1);
    // A second vs= or one without a value matches no branch and ends as a bad pass item; ps=
    // behaves the same.
    if (key == "vs" && !haveVs && !value.empty()) {
      vsName = value;
      haveVs = true;
    } else if (key == "ps" && !havePs && !value.empty()) {
      psName = value;
      havePs = true;
    } else if (key.size() > 2 && key.compare(0, 2, "rs") == 0) {
      // The state is given by number: "rs7=1" sets render state 7 to 1. Numbers from 256 on are
      // refused.
      DWORD state = 0, v = 0;
      if (!ParseNumber(key.substr(2), &state) || state >= 256 || !ParseNumber(value, &v)) {
        *error = "bad render state '" + t + "'";
        return false;
      }
      pass.renderStates.emplace_back(state, v);
    } else {
      *error = "bad pass item '" + t + "'";
      return false;
    }
  }
  if (!haveVs || !havePs) {
    *error = "pass " + pass.name + " needs vs= and ps=";
    return false;
  }
  std::shared_ptr<const EffectVertexProgram> vs;
  std::shared_ptr<const EffectPixelProgram> ps;
  {
    // The lock covers the lookups alone; the copied pointers keep both programs alive afterwards.
    Registry& r = Programs();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto p = r.pixel.find(psName);
    if (p != r.pixel.end()) ps = p->second;
    if (vsName != "-") {
      auto v = r.vertex.find(vsName);
      if (v != r.vertex.end()) vs = v->second;
    }
  }
  if (ps == nullptr) {
    *error = "no pixel program '" + psName + "'";
    return false;
  }
  // Built after the pixel program is found, because it writes exactly as many varyings as that
  // program reads.
  if (vsName == "-") vs = PassThroughProgram(ps->varyings);
  if (vs == nullptr) {
    *error = "no vertex program '" + vsName + "'";
    return false;
  }
  // The vertex program may write more varyings than the pixel program reads, but not fewer: 4
  // written and 2 read is accepted, 2 written and 4 read is not.
  if (ps->varyings > vs->varyings || vs->varyings > softd3d::kMaxVaryings) {
    *error = "pass " + pass.name + ": the programs' varyings do not match";
    return false;
  }
  if (!ResolveInputs(vs->inputs, &pass.vertexInputs, error) ||
      !ResolveInputs(ps->inputs, &pass.pixelInputs, error))
    return false;
  // A sampler's position in the program's list becomes its device sampler unit, so the order must
  // be kept.
  for (const std::string& s : ps->samplers) {
    const std::size_t i = FindParam(s.c_str());
    if (i == kNoParam || params_[i].type != ParamType::kSampler) {
      *error = "pixel program " + psName + ": '" + s + "' is not a sampler of the effect";
      return false;
    }
    pass.samplers.push_back(i);
  }
  if (pass.samplers.size() > softd3d::kMaxSamplers) {
    *error = "pixel program " + psName + " uses too many samplers";
    return false;
  }
  // The two programs share one constant block with the vertex inputs in front. A float4x4 and a
  // float4 for the vertex program and a float4 for the pixel program give 20 + 4 = 24 floats, the
  // pixel part starting at index 20.
  std::size_t vertexFloats = 0;
  for (const Input& in : pass.vertexInputs) vertexFloats += in.floats;
  std::size_t pixelFloats = 0;
  for (const Input& in : pass.pixelInputs) pixelFloats += in.floats;
  pass.constantFloats = vertexFloats + pixelFloats;

  // The closures own their programs through shared pointers, so the pair stays usable as long as
  // someone holds it, even without the effect or the registry entry.
  auto pair = std::make_shared<softd3d::ProgramPair>();
  pair->varyings = vs->varyings;
  pair->vertex = [vs](const softd3d::VertexProgramArgs& a) { vs->run(a); };
  pair->pixel = [ps, vertexFloats](const softd3d::PixelProgramArgs& a) {
    // The arguments are const, so a copy is shifted past the vertex constants; the pixel program
    // then sees its own inputs from index 0 and a count without the vertex part.
    softd3d::PixelProgramArgs own = a;
    own.constants = a.constants + vertexFloats;
    own.constantCount = a.constantCount - vertexFloats;
    ps->run(own);
  };
  pass.programs = std::move(pair);
  technique.passes.push_back(std::move(pass));
  return true;
}

// Saves what the technique's passes will change, not the whole device state, and sets nothing
// itself. D3DXFX_DONOTSAVESTATE turns all saving off; the two other flags exclude samplers or
// programs.
HRESULT Effect::Begin(UINT* pPasses, DWORD Flags) {
  if (begun_ || technique_ >= techniques_.size()) return D3DERR_INVALIDCALL;
  const Technique& t = techniques_[technique_];
  restoreStates_ = (Flags & D3DXFX_DONOTSAVESTATE) == 0;
  restoreSamplers_ = restoreStates_ && (Flags & D3DXFX_DONOTSAVESAMPLERSTATE) == 0;
  restorePrograms_ = restoreStates_ && (Flags & D3DXFX_DONOTSAVESHADERSTATE) == 0;
  // Emptied even when nothing will be saved, so that End has nothing to restore then.
  savedRenderStates_.clear();
  savedSamplers_.clear();
  if (restoreStates_) {
    // All passes are visited, because End restores once for the whole technique. A state used by
    // several passes is saved a single time.
    for (const Pass& pass : t.passes) {
      for (const auto& [state, value] : pass.renderStates) {
        (void)value;
        const auto type = static_cast<D3DRENDERSTATETYPE>(state);
        bool known = false;
        for (const auto& saved : savedRenderStates_) known = known || saved.first == type;
        if (known) continue;
        DWORD current = 0;
        device_->GetRenderState(type, &current);
        savedRenderStates_.emplace_back(type, current);
      }
    }
  }
  if (restoreSamplers_) {
    for (const Pass& pass : t.passes) {
      for (std::size_t unit = 0; unit < pass.samplers.size(); ++unit) {
        SavedSampler* saved = nullptr;
        for (SavedSampler& s : savedSamplers_)
          if (s.unit == unit) saved = &s;
        if (saved == nullptr) {
          // GetTexture adds a reference, which stays in savedSamplers_ until End has bound the
          // texture again.
          IDirect3DBaseTexture9* texture = nullptr;
          device_->GetTexture(static_cast<DWORD>(unit), &texture);
          savedSamplers_.push_back(SavedSampler{static_cast<DWORD>(unit), texture, {}});
          // Adding an entry may move the others, so this pointer is looked up afresh for each unit
          // and not kept beyond it.
          saved = &savedSamplers_.back();
        }
        for (const auto& [state, value] : params_[pass.samplers[unit]].samplerStates) {
          (void)value;
          const auto type = static_cast<D3DSAMPLERSTATETYPE>(state);
          bool known = false;
          for (const auto& s : saved->states) known = known || s.first == type;
          if (known) continue;
          DWORD current = 0;
          device_->GetSamplerState(static_cast<DWORD>(unit), type, &current);
          saved->states.emplace_back(type, current);
        }
      }
    }
  }
  begun_ = true;
  pass_ = kNoParam;
  if (pPasses != nullptr) *pPasses = static_cast<UINT>(t.passes.size());
  return D3D_OK;
}

// Shared by BeginPass and CommitChanges. It reads the parameters at the time of the call, so a
// value set later needs CommitChanges or another BeginPass to take effect.
void Effect::ApplyPassData(const Pass& pass) {
  for (std::size_t unit = 0; unit < pass.samplers.size(); ++unit) {
    const Parameter& sampler = params_[pass.samplers[unit]];
    // A texture parameter that was never set is null and clears the unit.
    device_->SetTexture(static_cast<DWORD>(unit), params_[sampler.textureParam].texture);
  }
  std::vector<float> constants;
  constants.reserve(pass.constantFloats);
  // Appends the inputs' current values in declared order. The vertex inputs must go first, since
  // ParsePass computed the pixel program's start from them.
  auto append = [&](const std::vector<Input>& inputs) {
    for (const Input& in : inputs) {
      if (in.param == kNoParam) {
        D3DVIEWPORT9 vp{};
        device_->GetViewport(&vp);
        DWORD fvf = 0;
        device_->GetFVF(&fvf);
        // A pre-transformed position is four floats, 16 bytes, and each packed colour adds 4: with
        // diffuse and specular the texture coordinates begin at byte 24.
        unsigned first = 16;
        if (fvf & D3DFVF_DIFFUSE) first += 4;
        if (fvf & D3DFVF_SPECULAR) first += 4;
        const float v[kViewportFloats] = {static_cast<float>(vp.X),
                                          static_cast<float>(vp.Y),
                                          static_cast<float>(vp.Width),
                                          static_cast<float>(vp.Height),
                                          vp.MinZ,
                                          vp.MaxZ,
                                          static_cast<float>(first)};
        constants.insert(constants.end(), v, v + kViewportFloats);
      } else {
        const Parameter& p = params_[in.param];
        constants.insert(constants.end(), values_.begin() + static_cast<std::ptrdiff_t>(p.offset),
                         values_.begin() + static_cast<std::ptrdiff_t>(p.offset + p.floats));
      }
    }
  };
  append(pass.vertexInputs);
  append(pass.pixelInputs);
  device_->SetPrograms(pass.programs, constants.data(), constants.size());
}

// Sets render states, then sampler states, then textures, constants and programs. Passes cannot
// nest: EndPass must come before the next BeginPass.
HRESULT Effect::BeginPass(UINT index) {
  if (!begun_ || pass_ != kNoParam) return D3DERR_INVALIDCALL;
  const Technique& t = techniques_[technique_];
  if (index >= t.passes.size()) return D3DERR_INVALIDCALL;
  const Pass& pass = t.passes[index];
  for (const auto& [state, value] : pass.renderStates)
    device_->SetRenderState(static_cast<D3DRENDERSTATETYPE>(state), value);
  for (std::size_t unit = 0; unit < pass.samplers.size(); ++unit)
    for (const auto& [state, value] : params_[pass.samplers[unit]].samplerStates)
      device_->SetSamplerState(static_cast<DWORD>(unit), static_cast<D3DSAMPLERSTATETYPE>(state),
                               value);
  try {
    ApplyPassData(pass);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Recorded last, so a failed allocation leaves no pass active and BeginPass can be tried again.
  pass_ = index;
  return D3D_OK;
}

// Sends textures, constants and programs again for the active pass. Render and sampler states come
// from the effect text and cannot change through parameters, so they are not repeated.
HRESULT Effect::CommitChanges() {
  if (!begun_ || pass_ == kNoParam) return D3DERR_INVALIDCALL;
  try {
    ApplyPassData(techniques_[technique_].passes[pass_]);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return D3D_OK;
}

// Also accepted while a pass is still active; that pass simply ends with it.
HRESULT Effect::End() {
  if (!begun_) return D3DERR_INVALIDCALL;
  // The device reports no programs of its own, so fixed function is what there was before.
  if (restorePrograms_) device_->SetPrograms(nullptr, nullptr, 0);
  for (const auto& [state, value] : savedRenderStates_) device_->SetRenderState(state, value);
  for (SavedSampler& s : savedSamplers_) {
    // Bound before the saved reference is dropped, so the texture cannot be destroyed in between.
    device_->SetTexture(s.unit, s.texture);
    if (s.texture != nullptr) s.texture->Release();
    for (const auto& [state, value] : s.states) device_->SetSamplerState(s.unit, state, value);
  }
  savedRenderStates_.clear();
  savedSamplers_.clear();
  begun_ = false;
  pass_ = kNoParam;
  return D3D_OK;
}

// Hands the message out as a zero-terminated string in a new buffer that the caller must release.
// If no buffer can be made, *out stays null and the error code alone reports the failure.
void StoreMessage(const std::string& message, ID3DXBuffer** out) {
  if (out == nullptr) return;
  *out = nullptr;
  ID3DXBuffer* buffer = nullptr;
  if (FAILED(D3DXCreateBuffer(static_cast<DWORD>(message.size() + 1), &buffer))) return;
  std::memcpy(buffer->GetBufferPointer(), message.c_str(), message.size() + 1);
  *out = buffer;
}

}  // namespace

// Programs must be registered before D3DXCreateEffect parses a text that names them. Registering a
// name again replaces the entry for effects created later; existing ones keep the program they
// found.
void RegisterEffectVertexProgram(const std::string& name, EffectVertexProgram program) {
  auto p = std::make_shared<const EffectVertexProgram>(std::move(program));
  Registry& r = Programs();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.vertex[name] = std::move(p);
}

void RegisterEffectPixelProgram(const std::string& name, EffectPixelProgram program) {
  auto p = std::make_shared<const EffectPixelProgram>(std::move(program));
  Registry& r = Programs();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.pixel[name] = std::move(p);
}

}  // namespace softd3dx

// Takes the text form of an effect, parses it and returns either a ready effect or an error code
// with an optional message. Macros, includes, flags and the pool are ignored.
HRESULT WINAPI D3DXCreateEffect(IDirect3DDevice9* pDevice, LPCVOID pSrcData, UINT SrcDataLen,
                                const D3DXMACRO*, ID3DXInclude*, DWORD, ID3DXEffectPool*,
                                ID3DXEffect** ppEffect, ID3DXBuffer** ppCompilationErrors) {
  // Both outputs are cleared before anything can fail, so the caller never reads a stale pointer.
  if (ppCompilationErrors != nullptr) *ppCompilationErrors = nullptr;
  if (ppEffect == nullptr) return D3DERR_INVALIDCALL;
  *ppEffect = nullptr;
  if (pDevice == nullptr || pSrcData == nullptr || SrcDataLen == 0) return D3DERR_INVALIDCALL;
  try {
    std::string text(static_cast<const char*>(pSrcData), SrcDataLen);
    // The length may count the string's terminator; one trailing zero is dropped.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    // Names are passed on as C strings while parsing, and a zero inside one would cut it short.
    if (text.find('\0') != std::string::npos) {
      softd3dx::StoreMessage("effect: a zero byte inside the text", ppCompilationErrors);
      return D3DXERR_INVALIDDATA;
    }
    // The cast is unchecked: pDevice must be a softd3d::Device, as Effect uses calls such as
    // SetPrograms that are not part of IDirect3DDevice9.
    auto* effect = new softd3dx::Effect(static_cast<softd3d::Device*>(pDevice));
    std::string error;
    bool parsed = false;
    // Caught here as well as outside, because the outer handler cannot reach `effect` to release
    // it.
    try {
      parsed = effect->Parse(text, &error);
    } catch (const std::bad_alloc&) {
      effect->Release();
      return E_OUTOFMEMORY;
    }
    if (!parsed) {
      // The message lives in its own string, so the effect can go before it is stored.
      effect->Release();
      softd3dx::StoreMessage(error, ppCompilationErrors);
      return D3DXERR_INVALIDDATA;
    }
    *ppEffect = effect;
    return D3D_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
