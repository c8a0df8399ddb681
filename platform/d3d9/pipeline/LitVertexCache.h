// Lit vertex colours kept from one draw to the next: the passes of a frame draw the same
// vertices under the same lights and camera-space transform and differ only in their
// projection, so a draw's lighting is computed once and later draws copy it. Positions are
// always transformed again; they are what changes.
//
// An entry is named by where the vertices come from (a buffer's content stamp, which no other
// contents ever get, with the byte offset, count and stride) and by every input of the lighting
// byte for byte, so a copied colour is the colour the draw would compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "PipelineTypes.h"

namespace softd3d {

// Floats lighting writes per vertex: the diffuse and specular colours.
constexpr unsigned kLitColorFloats = 8;

class LitVertexCache {
 public:
  // Colours kept at most; beyond it the least recently used make room, and a draw that still
  // does not fit lights its own vertices.
  static constexpr std::size_t kMaxBytes = std::size_t{18} << 20;
  // An entry no draw used in this many flushes is dropped.
  static constexpr std::uint64_t kStaleFlushes = 32;

  struct Key {
    std::uint64_t stamp = 0;
    std::size_t offset = 0, count = 0;
    UINT stride = 0;
    std::string state;  // the lighting inputs, serialised
  };
  // The key of `count` vertices at `offset` bytes into contents `stamp` processed with
  // `state`; false when such a draw is not cached (no stamp, or no lighting to save).
  static bool MakeKey(const VertexState& state, std::uint64_t stamp, std::size_t offset,
                      std::size_t count, Key* out);

  // The colours of one entry, kLitColorFloats per vertex; ready once the flush that computes
  // them has done its vertex work.
  struct Colors {
    std::vector<float, UninitialisedAllocator<float>> values;  // written before they are read
    bool ready = false;
  };
  // What a draw of flush `flush` does with its colours.
  struct Use {
    std::shared_ptr<Colors> colors;  // null: light without caching
    bool fill = false;               // the draw computes `colors`; otherwise it copies them
    bool pending = false;            // copied from a draw of the same flush, which must run first
  };
  Use Find(const Key& key, std::uint64_t flush);
  // The vertex work of `flush` is done: what it filled may be copied from now on.
  void Finish(std::uint64_t flush);
  // No draw reads contents `stamp` any more (its buffer is gone or was written): their
  // entries go now rather than once they are stale, which takes flushes that may never come.
  void Forget(std::uint64_t stamp);
  std::size_t Bytes() const { return bytes_; }

 private:
  // Where in one buffer's contents the vertices are.
  struct Range {
    std::size_t offset, count;
    UINT stride;
    bool operator==(const Range&) const = default;
  };
  struct RangeHash {
    std::size_t operator()(const Range& r) const;
  };
  struct Entry {
    std::string state;
    std::shared_ptr<Colors> colors;
    std::uint64_t lastUse = 0;
    std::uint64_t filledIn = 0;
  };
  // A source keeps at most this many lighting states (two eyes of a stereo frame, say); a new
  // one replaces the least recently used.
  static constexpr std::size_t kStatesPerSource = 2;

  static std::size_t EntryBytes(const Entry& e);
  template <typename Drop>
  void EraseIf(Drop&& drop);
  // Evicts entries until `need` more bytes fit, if they can.
  void MakeRoom(std::size_t need, std::uint64_t flush);

  // By contents stamp, then by range.
  std::unordered_map<std::uint64_t, std::unordered_map<Range, std::vector<Entry>, RangeHash>>
      entries_;
  std::vector<std::shared_ptr<Colors>> filling_;  // by flush fillingFlush_
  std::uint64_t fillingFlush_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace softd3d
