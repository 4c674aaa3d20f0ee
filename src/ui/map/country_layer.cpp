// The country layer: background, fills from the stored triangles, outlines as quads, and the
// dashed outlines of learned countries; made again only when one of them changes.
#include <bit>
#include <cmath>
#include <span>
#include <type_traits>

#include "core/text.hpp"
#include "map/map_paths.hpp"
#include "ui/map/map_layers.hpp"
#include "ui/map/map_style.hpp"

namespace hm {

namespace {

// In screen points: below this length the edge's normal would divide by almost zero.
constexpr float MIN_EDGE_LENGTH = 0.001f;
// Half of the thinnest outline drawn: 0.35 gives 0.7 points even when a look asks for width 0.
constexpr float MIN_OUTLINE_HALF_WIDTH = 0.35f;
constexpr float SNAPSHOT_OUTLINE_WIDTH = 1.2f;
// Lengths in points of each drawn dash and each gap, passed to for_each_dash for the snapshot
// outlines.
constexpr float SNAPSHOT_DASH = 4.0f;
constexpr float SNAPSHOT_GAP = 3.0f;

// One mesh: the ring's projected points as vertices, its stored triangles as indices. The
// draw list starts a new vertex offset when the 16-bit indices would run out.
void fill_polygon(ImDrawList& draw, std::span<const ScreenPoint> points, const std::vector<std::uint32_t>& indices,
                  ImU32 colour) {
  // Every vertex samples the font atlas's white pixel, so the colour alone decides the fill.
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  draw.PrimReserve(static_cast<int>(indices.size()), static_cast<int>(points.size()));
  // The stored triangle indices count from the ring's first point, so each is offset by the draw
  // list's index of the first vertex written here.
  const unsigned base = draw._VtxCurrentIdx;
  for (const ScreenPoint& p : points) draw.PrimWriteVtx(to_imvec(p), uv, colour);
  for (std::uint32_t i : indices) draw.PrimWriteIdx(static_cast<ImDrawIdx>(base + i));
}

// One quad per edge, the closing edge included, at least 0.7 points wide; edges of almost no
// length (repeated points) have no direction and are left out.
void outline_polygon(ImDrawList& draw, std::span<const ScreenPoint> points, float width, ImU32 colour) {
  const int edges = static_cast<int>(points.size());
  const ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
  // Room for every edge is reserved up front; the room of the skipped edges is handed back at the
  // end.
  draw.PrimReserve(edges * 6, edges * 4);
  const float half = std::max(width / 2, MIN_OUTLINE_HALF_WIDTH);
  int skipped = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const ScreenPoint a = points[i];
    // The modulo wraps the last point back to the first, which draws the closing edge.
    const ScreenPoint b = points[(i + 1) % points.size()];
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float length = std::hypot(dx, dy);
    // Written as a negation so that a NaN length, which fails every comparison, is skipped too.
    if (!(length >= MIN_EDGE_LENGTH)) {
      ++skipped;
      continue;
    }
    // The edge direction is turned by 90 degrees and scaled to half the width: for an edge from
    // (0,0) to (10,0) with width 2, n is (0,1) and the quad spans y from -1 to 1.
    const ImVec2 n(-dy * half / length, dx * half / length);
    const unsigned base = draw._VtxCurrentIdx;
    draw.PrimWriteVtx(ImVec2(a.x + n.x, a.y + n.y), uv, colour);
    draw.PrimWriteVtx(ImVec2(a.x - n.x, a.y - n.y), uv, colour);
    draw.PrimWriteVtx(ImVec2(b.x + n.x, b.y + n.y), uv, colour);
    draw.PrimWriteVtx(ImVec2(b.x - n.x, b.y - n.y), uv, colour);
    // Two triangles, (a+, a-, b+) and (b+, a-, b-), cover the quad.
    for (unsigned k : {0u, 1u, 2u, 2u, 1u, 3u}) draw.PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
  }
  if (skipped > 0) draw.PrimUnreserve(skipped * 6, skipped * 4);
}

CountryState state_of(const MapScene& scene, std::string_view code) {
  CountryState state;
  state.blocked = country_blocked_exactly(scene.frame.rules, code);
  if (const CountryTraffic* traffic = traffic_of(scene.frame, code)) state.connections = traffic->connections;
  state.max_count = scene.frame.max_count;
  state.focus_active = scene.frame.focus_exe.has_value();
  // A country counts as a focus country only while a focus process is set, even if the set still
  // holds its code.
  state.focus_country = state.focus_active && scene.focus_countries.contains(std::string(code));
  state.pulse = scene.frame.focus_pulse;
  state.selected = scene.selected == code;
  state.hovered = scene.view.hovered == code;
  return state;
}

void paint_snapshot_outlines(const MapScene& scene) {
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  std::vector<ScreenPoint> ring;
  std::vector<ImVec2> line;
  for (std::size_t c = 0; c < scene.countries.size(); ++c) {
    if (!scene.frame.snapshot_countries.contains(std::string(scene.countries[c].code_text()))) continue;
    for (const PolygonScreen& range : scene.view.screens[c].ranges) {
      // Rings of two points or fewer enclose nothing, and rings whose bounds miss the map
      // rectangle are not drawn.
      if (range.size() <= 2 || !range.bounds.meets(scene.rect)) continue;
      const std::span<const ScreenPoint> points(scene.view.points.data() + range.start, range.size());
      ring.assign(points.begin(), points.end());
      // The first point is appended again so that the dashes also run along the closing edge.
      ring.push_back(points.front());
      for_each_dash(ring, SNAPSHOT_DASH, SNAPSHOT_GAP, [&](std::span<const ScreenPoint> dash) {
        line.clear();
        for (const ScreenPoint& p : dash) line.push_back(to_imvec(p));
        scene.draw.AddPolyline(line.data(), static_cast<int>(line.size()), white, ImDrawFlags_None,
                               SNAPSHOT_OUTLINE_WIDTH);
      });
    }
  }
}

// Room for every fill and outline at once: grown polygon by polygon, the buffers would be
// copied again and again the first time (tens of thousands of vertices). Later pictures find
// the room already there.
void reserve_country_meshes(const MapScene& scene) {
  int vertices = 0, indices = 0;
  for (std::size_t c = 0; c < scene.countries.size(); ++c) {
    const CountryScreen& screen = scene.view.screens[c];
    for (std::size_t p = 0; p < screen.ranges.size(); ++p) {
      const PolygonScreen& range = screen.ranges[p];
      if (range.size() <= 2) continue;
      const int edges = static_cast<int>(range.size());
      // The counts follow paint_countries: a fillable ring of 5 points with 9 stored indices needs
      // 5*4+5 = 25 vertices and 5*6+9 = 39 indices. Rings off screen are counted as well, so this
      // can reserve more than is drawn.
      vertices += edges * 4 + (range.fillable ? edges : 0);
      indices += edges * 6 + (range.fillable ? static_cast<int>(scene.countries[c].polygons[p].indices.size()) : 0);
    }
  }
  // The room is added to what the draw list already holds, so earlier commands keep theirs.
  scene.draw.VtxBuffer.reserve(scene.draw.VtxBuffer.Size + vertices);
  scene.draw.IdxBuffer.reserve(scene.draw.IdxBuffer.Size + indices);
}

void paint_countries(const MapScene& scene, const std::vector<CountryLook>& looks) {
  // The background is drawn first, so every country lies over it.
  scene.draw.AddRectFilled(ImVec2(scene.rect.min_x, scene.rect.min_y), ImVec2(scene.rect.max_x, scene.rect.max_y),
                           COLOR_MAP_BG.u32());
  reserve_country_meshes(scene);
  for (std::size_t c = 0; c < scene.countries.size(); ++c) {
    const MapCountry& country = scene.countries[c];
    const CountryLook& look = looks[c];
    const ImU32 fill = look.fill.u32();
    const ImU32 outline = look.outline.u32();
    const CountryScreen& screen = scene.view.screens[c];
    for (std::size_t p = 0; p < screen.ranges.size(); ++p) {
      const PolygonScreen& range = screen.ranges[p];
      if (range.size() <= 2 || !range.bounds.meets(scene.rect)) continue;
      const std::span<const ScreenPoint> points(scene.view.points.data() + range.start, range.size());
      // Only rings marked fillable get a fill; every drawn ring gets an outline over it.
      if (range.fillable) fill_polygon(scene.draw, points, country.polygons[p].indices, fill);
      outline_polygon(scene.draw, points, look.outline_width, outline);
    }
  }
}

// The bytes of everything that decides the layer's picture.
class LayerKey {
 public:
  template <class T>
  void add(const T& value) {
    // A type with padding or with several representations of one value could give different keys
    // for the same picture, so such types fail to compile.
    static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>);
    const auto* bytes = reinterpret_cast<const std::byte*>(&value);
    bytes_.insert(bytes_.end(), bytes, bytes + sizeof value);
  }
  // Floats lack unique object representations, so they go in as their bit patterns; 0.0 and -0.0
  // then give different keys.
  void add(float value) { add(std::bit_cast<std::uint32_t>(value)); }
  void add(std::string_view text) {
    // The length goes first, so that "ab" followed by "c" and "a" followed by "bc" give different
    // bytes.
    add(text.size());
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    bytes_.insert(bytes_.end(), bytes, bytes + text.size());
  }
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

// The projection, where and how the window's draw list draws, every country's look and the
// countries outlined for the focus process's snapshots.
LayerKey layer_key(const MapScene& scene, const std::vector<CountryLook>& looks) {
  LayerKey key;
  // Both the view's address and its cache_serial enter the key, so another view object or a new
  // serial means new geometry.
  key.add(reinterpret_cast<std::uintptr_t>(&scene.view));
  key.add(scene.view.cache_serial);
  const ImVec2 clip_min = scene.draw.GetClipRectMin(), clip_max = scene.draw.GetClipRectMax();
  // restart copies the clip rectangle into the geometry, so any change to it must rebuild the
  // layer.
  for (const float f : {clip_min.x, clip_min.y, clip_max.x, clip_max.y}) key.add(f);
  // The texture id, the draw flags and the white pixel's coordinates are also written into the
  // geometry, so a change to any of them rebuilds it.
  key.add(reinterpret_cast<std::uintptr_t>(scene.draw._CmdHeader.TextureId));
  key.add(scene.draw.Flags);
  const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
  key.add(white.x);
  key.add(white.y);
  // Every country's look is added in order, so one changed colour or width anywhere changes the
  // key.
  for (const CountryLook& look : looks) {
    key.add(look.fill);
    key.add(look.outline);
    key.add(look.outline_width);
  }
  for (const std::string& code : scene.frame.snapshot_countries) key.add(std::string_view(code));
  return key;
}

}  // namespace

std::optional<std::size_t> map_country_index(const std::vector<MapCountry>& countries, std::string_view code) {
  // Codes are two characters long; any other length is turned away before the linear search.
  if (code.size() != 2) return std::nullopt;
  for (std::size_t i = 0; i < countries.size(); ++i)
    if (countries[i].code_text() == code) return i;
  return std::nullopt;
}

void paint_country_layer(const MapScene& scene, CachedLayer& layer) {
  std::vector<CountryLook> looks;
  looks.reserve(scene.countries.size());
  // Looks are worked out in every frame, because hover, selection and the pulse all feed them and
  // the key must see each change.
  for (const MapCountry& country : scene.countries) looks.push_back(country_look(state_of(scene, country.code_text())));
  // On a key match the geometry from an earlier frame is kept and only add_to below runs.
  if (!layer.holds(layer_key(scene, looks).bytes())) {
    // The same scene as the caller's, but drawing into the layer's own list, set up as the
    // window's list stands.
    const MapScene layer_scene{layer.restart(scene.draw), scene.rect,           scene.countries, scene.view,
                               scene.frame,               scene.focus_countries, scene.selected};
    paint_countries(layer_scene, looks);
    if (!scene.frame.snapshot_countries.empty()) paint_snapshot_outlines(layer_scene);
  }
  // Added in every frame, hit or miss, so the window's list always holds the layer's command.
  layer.add_to(scene.draw);
}

}  // namespace hm
