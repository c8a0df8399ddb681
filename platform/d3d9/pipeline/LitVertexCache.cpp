/*
 * Serialises a draw's lighting inputs into a key, looks up colours already computed for it, and
 * evicts old ones to stay within a byte budget. A draw passes the key from MakeKey to Find, which
 * tells it to fill new colours, copy existing ones or light on its own. Finish must follow the
 * flush's vertex work, since only it marks filled colours ready for later flushes. Each path that
 * adds or removes an entry also adjusts bytes_, which the budget checks rely on.
 */
#include "LitVertexCache.h"

#include <algorithm>
#include <cstring>

namespace softd3d {
namespace {

template <typename T>
void Append(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// Counts the colour floats only, not the key string or map nodes: 100 vertices give 100 * 8 * 4 =
// 3200 bytes. Find adds the same amount when it creates the entry, so additions and removals
// cancel.
std::size_t LitVertexCache::EntryBytes(const Entry& e) {
  return e.colors->values.size() * sizeof(float);
}

bool LitVertexCache::MakeKey(const VertexState& s, std::uint64_t stamp, std::size_t offset,
                             std::size_t count, Key* out) {
  if (stamp == 0 || !s.lighting || s.layout.pretransformed || count == 0) return false;
  out->stamp = stamp;
  out->offset = offset;
  out->count = count;
  out->stride = s.stride;
  // Everything ProcessVertices reads to light a vertex, member by member (no padding bytes).
  // The layout follows from the FVF.
  std::string& k = out->state;
  k.clear();
  Append(k, s.layout.fvf);
  Append(k, s.worldView);
  Append(k, s.normalMatrix);
  Append(k, s.normalizeNormals);
  Append(k, s.specularOut);
  for (DWORD source : {s.ambientSource, s.diffuseSource, s.specularSource, s.emissiveSource})
    Append(k, source);
  Append(k, s.material);
  Append(k, s.globalAmbient);
  Append(k, s.lightCount);
  // Only the first lightCount lights enter the key, so a change in an unused slot still finds the
  // entry.
  for (unsigned i = 0; i < s.lightCount; ++i) {
    const CameraLight& l = s.lights[i];
    Append(k, l.type);
    Append(k, l.diffuse);
    Append(k, l.specular);
    Append(k, l.ambient);
    Append(k, l.position);
    Append(k, l.toLight);
    Append(k, l.spotAxis);
    for (float f : {l.range, l.falloff, l.att0, l.att1, l.att2, l.cosHalfTheta, l.cosHalfPhi})
      Append(k, f);
  }
  return true;
}

std::size_t LitVertexCache::RangeHash::operator()(const Range& r) const {
  std::size_t h = std::hash<std::size_t>()(r.offset);
  for (std::size_t v : {r.count, static_cast<std::size_t>(r.stride)})
    h ^= std::hash<std::size_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// Also prunes lists and range maps left empty, so references into entries_ may dangle after a
// call.
template <typename Drop>
void LitVertexCache::EraseIf(Drop&& drop) {
  for (auto source = entries_.begin(); source != entries_.end();) {
    auto& ranges = source->second;
    for (auto it = ranges.begin(); it != ranges.end();) {
      auto& list = it->second;
      for (auto e = list.begin(); e != list.end();) {
        if (drop(*e)) {
          bytes_ -= EntryBytes(*e);
          e = list.erase(e);
        } else {
          ++e;
        }
      }
      it = list.empty() ? ranges.erase(it) : std::next(it);
    }
    source = ranges.empty() ? entries_.erase(source) : std::next(source);
  }
}

void LitVertexCache::MakeRoom(std::size_t need, std::uint64_t flush) {
  if (bytes_ + need <= kMaxBytes) return;
  // The least recently used go first (a frame whose geometry was uploaded again leaves the
  // previous frame's entries unused), never those this flush uses, and down to three quarters
  // of the limit so that a run of new entries does not evict them one at a time.
  std::vector<std::pair<std::uint64_t, std::size_t>> ages;  // last use, bytes
  for (const auto& [stamp, ranges] : entries_)
    for (const auto& [range, list] : ranges)
      for (const Entry& e : list)
        if (e.lastUse != flush) ages.emplace_back(e.lastUse, EntryBytes(e));
  std::sort(ages.begin(), ages.end());
  std::size_t bytes = bytes_;
  std::uint64_t cutoff = 0;
  bool any = false;
  for (const auto& [age, size] : ages) {
    // With 17.5 MiB held and 1 MiB needed, eviction continues until at most 12.5 MiB would remain,
    // as the mark is 13.5 MiB. Entries sharing the cutoff's last use all go, so more may be freed
    // than was summed here.
    if (bytes + need <= kMaxBytes / 4 * 3) break;
    bytes -= size;
    cutoff = age;
    any = true;
  }
  if (any) EraseIf([&](const Entry& e) { return e.lastUse <= cutoff && e.lastUse != flush; });
}

LitVertexCache::Use LitVertexCache::Find(const Key& key, std::uint64_t flush) {
  Use use;
  if (fillingFlush_ != flush) {  // what an unfinished flush was filling stays not ready
    filling_.clear();
    fillingFlush_ = flush;
  }
  const std::size_t need = key.count * kLitColorFloats * sizeof(float);
  const Range range{key.offset, key.count, key.stride};
  if (const auto source = entries_.find(key.stamp); source != entries_.end()) {
    if (const auto at = source->second.find(range); at != source->second.end()) {
      auto& list = at->second;
      for (Entry& e : list) {
        if (e.state != key.state) continue;
        e.lastUse = flush;
        use.colors = e.colors;
        // If flush 7 creates the entry, a second draw of flush 7 gets pending. Flush 8 copies
        // freely once Finish(7) has run, and otherwise takes over the fill below.
        if (e.colors->ready || e.filledIn == flush) {
          use.pending = !e.colors->ready;
          return use;
        }
        // Claimed by a flush that never finished: light it again.
        e.filledIn = flush;
        // Registered again because the change of flush cleared filling_; the buffer is reused, so
        // bytes_ stays as it is.
        filling_.push_back(e.colors);
        use.fill = true;
        return use;
      }
      if (list.size() == kStatesPerSource) {  // leaves one: the list stays non-empty
        // This may pick an entry the current flush uses; a Use still held shares ownership of the
        // colours, so they outlive the erase.
        auto oldest =
            std::min_element(list.begin(), list.end(),
                             [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        bytes_ -= EntryBytes(*oldest);
        list.erase(oldest);
      }
    }
  }
  if (bytes_ + need > kMaxBytes) {
    MakeRoom(need, flush);  // may erase any list, this range's too
    if (bytes_ + need > kMaxBytes) return use;
  }
  // Created only after the last early return, so no empty list is left behind.
  auto& list = entries_[key.stamp][range];
  Entry e;
  e.state = key.state;
  e.colors = std::make_shared<Colors>();
  e.colors->values.resize(key.count * kLitColorFloats);
  filling_.push_back(e.colors);
  e.lastUse = flush;
  e.filledIn = flush;
  bytes_ += need;
  use.colors = e.colors;
  use.fill = true;
  list.push_back(std::move(e));
  return use;
}

void LitVertexCache::Forget(std::uint64_t stamp) {
  const auto source = entries_.find(stamp);
  if (source == entries_.end()) return;
  for (const auto& [range, list] : source->second)
    for (const Entry& e : list) bytes_ -= EntryBytes(e);
  entries_.erase(source);
}

void LitVertexCache::Finish(std::uint64_t flush) {
  // A flush that never called Find leaves fillingFlush_ at an older number, whose unfinished
  // colours must not become ready.
  if (fillingFlush_ == flush)
    for (const auto& colors : filling_) colors->ready = true;
  filling_.clear();
  // The sweep at flush 64 drops entries last used at 31 or before; one used at 32 stays until 96.
  // Adding to lastUse, rather than subtracting from flush, avoids unsigned wraparound at small
  // flush numbers.
  if (flush % kStaleFlushes == 0)
    EraseIf([&](const Entry& e) { return e.lastUse + kStaleFlushes < flush; });
}

}  // namespace softd3d
