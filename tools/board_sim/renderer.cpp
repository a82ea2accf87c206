/*
 * Turns a scene description into camera pictures, warping a flat texture for the board face and
 * tracing rays for what surrounds it or stands in front of it. The constructor poses the cameras;
 * a picture then passes through renderScene (pinhole view with a margin, cached board, darts and
 * hand traced over it), finish (shake, lens distortion, gain, blur) and, if wanted, addNoise.
 * Board points become world points through boardToWorld, and both frames share the face plane z =
 * 0. The caches fill on first use and stay valid because a renderer's config does not change.
 */
#include "board_sim.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace board_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Scale and size belong together: 3000 pixels at 6 per mm span 500 mm, which leaves a border
// around the 451 mm face.
constexpr double kTexScale = 6.0;  // board texture pixels per millimetre
constexpr int kTexSize = 3000;     // covers +-250 mm
// renderProjector adds this to the principal point and finish adds it again when it looks pixels
// up, so both must use the same value. At a focal length of 900 pixels it is about 3 degrees of
// view.
constexpr int kMargin = 48;        // extra 1x pixels rendered around the frame (shake, distortion)

// Surroundings (mm): the board hangs on a bracket in front of a round dark surround on a wall.
constexpr double kSurroundRadius = 355.0;
// Depths count from the face at z = 0, negative towards the wall. The 38 mm board ends at -38, 5
// mm clear of the wall, and the front of the surround lies between face and back.
constexpr double kSurroundZ = -23.0;
constexpr double kWallZ = -43.0;

double deg2rad(double d) { return d * kPi / 180.0; }

// A zero vector comes back unchanged, so two equal points give a zero direction and not NaN.
cv::Vec3d normalize(const cv::Vec3d& v) {
  const double n = cv::norm(v);
  return n > 0 ? v / n : v;
}

// Cubic step: 0 up to e0, 1 from e1 on, with zero slope at both ends so that no line shows where a
// fade begins. e0 and e1 must differ, as their distance is the divisor. Halfway, t = 0.5 gives
// 0.25 * 2 = 0.5.
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// Rotation of the board on its bracket: board frame -> world (rig) frame.
cv::Matx33d boardToWorld(double rotationDeg) {
  // The minus turns the usual anticlockwise matrix into a clockwise one: 10 degrees take (0, 100)
  // to about (17.4, 98.5), to the right. z is untouched, so heights above the face are equal in
  // both frames.
  const double th = deg2rad(-rotationDeg);  // clockwise positive, as seen by the thrower
  return {std::cos(th), -std::sin(th), 0, std::sin(th), std::cos(th), 0, 0, 0, 1};
}

cv::Vec3d toWorld(const SceneConfig& cfg, const cv::Point3d& p) {
  return boardToWorld(cfg.boardRotationDeg) * cv::Vec3d(p.x, p.y, p.z);
}

// Ring light around the board: brighter towards the upper right, softly falling off outwards.
double illumination(const SceneConfig& cfg, double wx, double wy) {
  const double r = std::hypot(wx, wy);
  // (0.6, 0.8) has unit length, so at the board's edge in that direction along is 1 and the
  // default gradient gives 1.18; the opposite edge gets 0.82. The arguments are world coordinates,
  // so the bright side stays put when the board is turned.
  const double along = (0.6 * wx + 0.8 * wy) / 225.5;
  double l = 1.0 + cfg.lightingGradient * along;
  l *= 1.0 - 0.12 * smoothstep(150.0, 400.0, r);
  // The floor of 0.3 comes before the overall level. Without it a wall point far to the lower left
  // could get zero or negative light.
  return cfg.lighting * std::max(0.3, l);
}

// ---------------------------------------------------------------- ray-traced objects

struct Material {
  cv::Vec3d colour;  // BGR 0..255
  double diffuse = 0.7;
  double specular = 0.0;
  double shininess = 20.0;
  int pattern = 0;  // 0 plain, 1 knurled barrel, 2 flight print
  cv::Vec3d accent{255, 255, 255};
};

// Nearest hit so far along one ray. t starts at the largest double and is replaced when a smaller
// one is found, so the nearest surface remains after the primitives have been tried in turn. mat
// stays null while nothing is hit, and callers use that as the miss test.
struct Hit {
  double t = std::numeric_limits<double>::max();
  cv::Vec3d normal;
  // The units depend on the shape: a frustum stores s in mm from its start, a wing stores s as a
  // fraction of its length and h as a fraction of its full width. shade relies on this.
  double s = 0, h = 0;  // local coordinates for patterns
  // Points into the Prim that was hit, so the primitives must outlive the Hit.
  const Material* mat = nullptr;
};

enum class PrimType { Frustum, Wing, Capsule, Ellipsoid };

// One record for four shapes, with shared fields: r0 and r1 are the end radii of a frustum but the
// root width and full width of a wing, and a capsule uses r0 alone as its radius.
struct Prim {
  PrimType type;
  cv::Vec3d a, axis, b;  // origin, unit axis, second direction (wing outward / ellipsoid)
  double len = 0, r0 = 0, r1 = 0, s0 = 0, s1 = 0;
  int shape = 0;  // wing outline (DartDesign::flightShape)
  cv::Vec3d radii, e1, e2, e3;
  Material mat;
  cv::Vec3d boundCentre;
  double boundRadius = 0;
  // Set by traceObjects for the picture it draws into, so it depends on the render scale.
  cv::Rect bbox;  // in the target image
};

// Looks for points whose distance from the axis equals the radius there, r0 + k * s, with s the
// position along the axis. Squaring both sides gives the quadratic A, B, C in t; with k = 0 it is
// that of a plain cylinder.
void frustumHit(const Prim& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  const cv::Vec3d w = o - p.a;
  const double k = (p.r1 - p.r0) / p.len;
  const double wa = w.dot(p.axis), da = d.dot(p.axis), wd = w.dot(d), ww = w.dot(w);
  const double m = p.r0 + k * wa, n = k * da;
  const double A = d.dot(d) - da * da - n * n;
  const double B = 2 * (wd - wa * da - m * n);
  const double C = ww - wa * wa - m * m;
  // Shared filter for the side and the caps: a hit must lie ahead of the eye, be nearer than the
  // one already found and not lie below the face.
  auto accept = [&](double t, const cv::Vec3d& normal, double s) {
    if (t <= 1e-6 || t >= hit.t) return;
    const cv::Vec3d x = o + t * d;
    if (x[2] < 0) return;  // inside the board
    hit.t = t;
    hit.normal = normal;
    hit.s = s;
    hit.mat = &p.mat;
  };
  if (std::abs(A) > 1e-12) {
    const double disc = B * B - 4 * A * C;
    if (disc >= 0) {
      const double sq = std::sqrt(disc);
      // A root counts if it falls between the two ends, and the loop stops at the first that does.
      // The quadratic describes an endless cone, so without the length test the piece would run on
      // past its ends.
      for (double t : {(-B - sq) / (2 * A), (-B + sq) / (2 * A)}) {
        const double s = wa + t * da;
        if (s < 0 || s > p.len) continue;
        const cv::Vec3d q = w + t * d - s * p.axis;
        // Where the radius grows along the axis the surface faces a little backwards, hence the
        // minus. The nose, from 1.2 to 3.2 mm over 3 mm, has k = 0.67, which tips its normal about
        // 34 degrees towards the tip.
        const cv::Vec3d nrm = normalize(normalize(q) - k * p.axis);
        accept(t, nrm, s);
        break;
      }
    }
  }
  // End caps.
  if (std::abs(da) > 1e-12) {
    // Neighbouring pieces can differ in radius (3.2 meets 3.3 on the default barrel) and the
    // shaft's rear end is open to view. The caps close these places, which would otherwise show as
    // gaps.
    for (int c = 0; c < 2; ++c) {
      const double sc = c == 0 ? 0.0 : p.len;
      const double rc = c == 0 ? p.r0 : p.r1;
      const double t = (sc - wa) / da;
      const cv::Vec3d q = w + t * d - sc * p.axis;
      if (q.dot(q) <= rc * rc) accept(t, c == 0 ? -p.axis : p.axis, sc);
    }
  }
}

// Meets the ray with the plane through the dart's axis and keeps the point if it lies inside the
// outline on one side of the axis. Points with h < 0 belong to the opposite wing, which is a Prim
// of its own.
void wingHit(const Prim& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  const cv::Vec3d nrm = p.axis.cross(p.b);
  const double dn = d.dot(nrm);
  if (std::abs(dn) < 1e-12) return;
  const double t = (p.a - o).dot(nrm) / dn;
  if (t <= 1e-6 || t >= hit.t) return;
  const cv::Vec3d x = o + t * d;
  if (x[2] < 0) return;
  const cv::Vec3d rel = x - p.a;
  const double s = rel.dot(p.axis), h = rel.dot(p.b);
  if (s < p.s0 || s > p.s1 || h < 0) return;
  // Standard flight: narrow at the shaft, full width over the rear 45 %; a kite widens in a
  // straight line to its rear corner; a pear is rounded at the back.
  const double u = (s - p.s0) / (p.s1 - p.s0);
  // The square root widens the flight quickly at first: with 2.5 and 17 mm, u = 0.1375 gives
  // sqrt(0.25) = 0.5 and a width of 9.75 mm. castDartShadows repeats these three formulas; change
  // them together or the shadow will not fit the flight.
  double width = p.r0 + (p.r1 - p.r0) * std::sqrt(std::min(1.0, u / 0.55));
  if (p.shape == 1) width = p.r0 + (p.r1 - p.r0) * std::min(1.0, u / 0.85);
  // The sine runs from 27 to 153 degrees, so both ends get 0.45 of the spread and the widest place
  // is at u = 0.5.
  if (p.shape == 2) width = p.r0 + (p.r1 - p.r0) * std::sin(kPi * (0.15 + 0.7 * u));
  if (h > width) return;
  hit.t = t;
  // A wing is a sheet without an inside, so its normal is turned against the ray, whichever face
  // was met.
  hit.normal = dn > 0 ? -nrm : nrm;
  hit.s = u;
  hit.h = h / p.r1;
  hit.mat = &p.mat;
}

// Tries the endless cylinder around the segment first. If its near hit lies between the ends, that
// is the answer; if it lies beyond one, the sphere at that end is tried. The formulas assume that
// d has unit length, which RenderProjector::ray provides.
void capsuleHit(const Prim& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  // Segment a..a+axis*len with radius r0.
  const cv::Vec3d ba = p.axis * p.len;
  const cv::Vec3d oa = o - p.a;
  const double baba = ba.dot(ba), bard = ba.dot(d), baoa = ba.dot(oa), rdoa = d.dot(oa), oaoa = oa.dot(oa);
  const double A = baba - bard * bard;
  const double B = baba * rdoa - baoa * bard;
  const double C = baba * oaoa - baoa * baoa - p.r0 * p.r0 * baba;
  double tBest = -1;
  cv::Vec3d nBest;
  double h = B * B - A * C;
  if (h >= 0 && A > 1e-12) {
    const double t = (-B - std::sqrt(h)) / A;
    // y is the position along the segment times the segment's squared length, so 0 and baba mark
    // the ends and y / baba is the fraction that finds the nearest point of the axis.
    const double y = baoa + t * bard;
    if (y > 0 && y < baba) {
      tBest = t;
      const cv::Vec3d x = o + t * d;
      const cv::Vec3d c = p.a + ba * (y / baba);
      nBest = normalize(x - c);
    } else {
      // y <= 0 picks the sphere at a, otherwise the one at a + ba. If the sphere is missed, tBest
      // stays at -1 and the test below drops it.
      const cv::Vec3d oc = y <= 0 ? oa : o - (p.a + ba);
      const double bb = d.dot(oc), cc = oc.dot(oc) - p.r0 * p.r0;
      const double hh = bb * bb - cc;
      if (hh > 0) {
        tBest = -bb - std::sqrt(hh);
        const cv::Vec3d x = o + tBest * d;
        nBest = normalize(x - (y <= 0 ? p.a : p.a + ba));
      }
    }
  }
  if (tBest <= 1e-6 || tBest >= hit.t) return;
  const cv::Vec3d x = o + tBest * d;
  if (x[2] < 0) return;
  hit.t = tBest;
  hit.normal = nBest;
  hit.s = (x - p.a).dot(p.axis);
  hit.mat = &p.mat;
}

// Scales the ray into a space where the ellipsoid is a unit sphere. ld must not be normalised: t
// then means the same distance in both spaces and can be compared with hit.t.
void ellipsoidHit(const Prim& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  const cv::Vec3d rel = o - p.a;
  const cv::Vec3d lo(rel.dot(p.e1) / p.radii[0], rel.dot(p.e2) / p.radii[1], rel.dot(p.e3) / p.radii[2]);
  const cv::Vec3d ld(d.dot(p.e1) / p.radii[0], d.dot(p.e2) / p.radii[1], d.dot(p.e3) / p.radii[2]);
  const double A = ld.dot(ld), B = lo.dot(ld), C = lo.dot(lo) - 1;
  const double disc = B * B - A * C;
  if (disc < 0) return;
  const double t = (-B - std::sqrt(disc)) / A;
  if (t <= 1e-6 || t >= hit.t) return;
  const cv::Vec3d x = o + t * d;
  if (x[2] < 0) return;
  const cv::Vec3d lx = lo + t * ld;
  // Normals do not scale like points. Dividing by the radii a second time gives the gradient of
  // the ellipsoid, which on the flat palm (48, 42, 16 mm) leans towards the thin direction.
  const cv::Vec3d nl(lx[0] / p.radii[0], lx[1] / p.radii[1], lx[2] / p.radii[2]);
  hit.t = t;
  hit.normal = normalize(nl[0] * p.e1 + nl[1] * p.e2 + nl[2] * p.e3);
  hit.mat = &p.mat;
}

// A cheap test before the exact one. along is the distance to the ray's closest approach to the
// sphere centre and Pythagoras gives the gap there, which again needs a unit d. A bounding sphere
// that is too small would cut pieces off the object.
void intersect(const Prim& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  // Bounding sphere rejection.
  const cv::Vec3d oc = p.boundCentre - o;
  const double along = oc.dot(d);
  const double dist2 = oc.dot(oc) - along * along;
  if (dist2 > p.boundRadius * p.boundRadius) return;
  switch (p.type) {
    case PrimType::Frustum: frustumHit(p, o, d, hit); break;
    case PrimType::Wing: wingHit(p, o, d, hit); break;
    case PrimType::Capsule: capsuleHit(p, o, d, hit); break;
    case PrimType::Ellipsoid: ellipsoidHit(p, o, d, hit); break;
  }
}

// Three lamps of a ring light in front of the board.
const std::array<cv::Vec3d, 3>& lampDirections() {
  // A function static, built once even when several render threads arrive together.
  static const std::array<cv::Vec3d, 3> lamps = {normalize({0.15, 0.55, 1.0}), normalize({-0.5, -0.25, 1.0}),
                                                 normalize({0.5, -0.3, 1.0})};
  return lamps;
}

// Direction towards the key light, world axes.
cv::Vec3d keyDirection(const KeyLight& kl) {
  // Elevations below 5 degrees count as 5, because castDartShadows divides by the z component. At
  // 5 degrees a shadow already falls 11.4 times the height away; at 0 the division would fail.
  const double az = deg2rad(kl.azimuthDeg), el = deg2rad(std::max(5.0, kl.elevationDeg));
  return {std::sin(az) * std::cos(el), std::cos(az) * std::cos(el), std::sin(el)};
}

// Ambient and diffuse light tint the material's colour, and highlights are added on top as white.
// light is the scene's overall level, without the gradient that illumination puts on the board.
// Results may pass 255; traceObjects saturates them.
cv::Vec3d shade(const Hit& hit, const cv::Vec3d& viewDir, double light, const KeyLight& key) {
  const Material& m = *hit.mat;
  cv::Vec3d base = m.colour;
  if (m.pattern == 1) {
    // Knurled grip: dark grooves every 2.5 mm over the middle of the barrel.
    const double s = hit.s;
    // s restarts with each barrel piece, so the middle piece of the default barrel is grooved from
    // 11 to 37 mm behind the point. s = 10.5 leaves 0.5 and is dark, s = 11 leaves 1.0 and is not.
    if (s > 8 && s < 34 && std::fmod(s, 2.5) < 0.9) base *= 0.45;
  } else if (m.pattern == 2) {
    // Flight print: a contrasting band and a dark trailing edge.
    if (hit.h > 0.35 && hit.h < 0.62 && hit.s > 0.3) base = m.accent;
    // Comes after the band, so the band is darkened too where both meet: the last 7 percent, 2.6
    // mm of a 37 mm flight.
    if (hit.s > 0.93) base *= 0.6;
  }
  cv::Vec3d n = hit.normal;
  const cv::Vec3d v = -viewDir;
  if (n.dot(v) < 0) n = -n;  // thin flights are seen from both sides
  double diff = 0, spec = 0;
  for (const auto& l : lampDirections()) {
    // Each lamp gives a third, so diff and spec stay between 0 and 1. The highlight peaks where
    // the normal points halfway between lamp and viewer, and a higher shininess narrows it.
    diff += std::max(0.0, n.dot(l)) / 3.0;
    const cv::Vec3d hv = normalize(l + v);
    spec += std::pow(std::max(0.0, n.dot(hv)), m.shininess) / 3.0;
  }
  if (key.on) {
    // The key light takes its share from the ring lamps: darts are lit from its side.
    const cv::Vec3d l = keyDirection(key);
    const cv::Vec3d hv = normalize(l + v);
    // Mixing by share keeps the sum within 1. With share 0.5 a surface turned away from the key
    // light keeps half of its ring light and gains nothing.
    diff = (1 - key.share) * diff + key.share * std::max(0.0, n.dot(l));
    spec = (1 - key.share) * spec + key.share * std::pow(std::max(0.0, n.dot(hv)), m.shininess);
  }
  const double amb = 0.3;
  // For the barrel, with diffuse 0.5, full light multiplies the base colour by 0.3 + 0.5 * 1.6 =
  // 1.1 before the highlight.
  cv::Vec3d c = base * (amb + m.diffuse * 1.6 * diff) * light + cv::Vec3d::all(255.0 * m.specular * spec * light);
  return c;
}

// ---------------------------------------------------------------- darts and hand as primitives

struct DartStyle {
  cv::Vec3d barrel, shaft, flight, accent;
};

const DartStyle& dartStyle(int style) {
  static const std::array<DartStyle, 4> styles = {{
      {{150, 150, 155}, {25, 25, 25}, {40, 40, 200}, {235, 235, 235}},     // black shaft, red flight
      {{140, 145, 150}, {150, 90, 30}, {170, 90, 20}, {40, 210, 240}},     // blue, yellow print
      {{120, 122, 126}, {60, 60, 60}, {30, 30, 30}, {60, 190, 60}},        // black flight, green print
      {{160, 160, 160}, {220, 220, 220}, {40, 200, 230}, {20, 20, 20}},    // white shaft, yellow flight
  }};
  // Wraps in both directions, because % keeps the sign in C++: style 5 becomes 1, and -1 becomes
  // (-1 + 4) % 4 = 3.
  return styles[static_cast<size_t>(((style % 4) + 4) % 4)];
}

// Sets the sphere that intersect and traceObjects cull with. It reads the type, position, axes,
// lengths and radii, so call it after the last change to them. The extra 0.1 mm keeps rounding
// from clipping an outline.
void finishBounds(Prim& p) {
  switch (p.type) {
    case PrimType::Frustum:
      p.boundCentre = p.a + p.axis * (p.len / 2);
      p.boundRadius = std::hypot(p.len / 2, std::max(p.r0, p.r1)) + 0.1;
      break;
    case PrimType::Wing:
      // Centre of the rectangle around the wing. A flight of 37 by 17 mm gets hypot(18.5, 8.5) +
      // 0.1 = 20.5 mm. r1 is taken as the largest width, so it must not be below r0.
      p.boundCentre = p.a + p.axis * ((p.s0 + p.s1) / 2) + p.b * (p.r1 / 2);
      p.boundRadius = std::hypot((p.s1 - p.s0) / 2, p.r1 / 2) + 0.1;
      break;
    case PrimType::Capsule:
      p.boundCentre = p.a + p.axis * (p.len / 2);
      p.boundRadius = p.len / 2 + p.r0 + 0.1;
      break;
    case PrimType::Ellipsoid:
      p.boundCentre = p.a;
      p.boundRadius = std::max({p.radii[0], p.radii[1], p.radii[2]}) + 0.1;
      break;
  }
}

// Appends one dart: frustums from the buried point to the end of the shaft, then four wings.
// Positions run along the axis from the tip outwards. With the default design the barrel covers 20
// to 67 mm, the shaft ends at 104 and the flights cover 96 to 133.
void addDart(const SceneConfig& cfg, const Dart& dart, std::vector<Prim>& prims) {
  const cv::Matx33d rb = boardToWorld(cfg.boardRotationDeg);
  const double tilt = deg2rad(dart.tiltDeg), dir = deg2rad(dart.tiltDirDeg);
  // Starts along the board normal and leans by tilt towards dir: 10 degrees at 90 give (0, 0.17,
  // 0.98), flight end above the tip. It is built in board axes, so the lean turns with the board.
  const cv::Vec3d axisBoard(std::sin(tilt) * std::cos(dir), std::sin(tilt) * std::sin(dir), std::cos(tilt));
  const cv::Vec3d axis = normalize(rb * axisBoard);
  const cv::Vec3d tip = rb * cv::Vec3d(dart.tip.x, dart.tip.y, 0.0);
  const DartDesign& ds = dart.design;
  const DartStyle st = ds.ownColours ? DartStyle{ds.barrel, ds.shaft, ds.flight, ds.accent} : dartStyle(dart.style);

  auto frustum = [&](double s0, double s1, double r0, double r1, const Material& m) {
    Prim p;
    p.type = PrimType::Frustum;
    p.a = tip + axis * s0;
    p.axis = axis;
    // frustumHit divides by len, so s1 must be greater than s0. A straight barrel therefore has to
    // be longer than its two 3 mm tapers, and a torpedo longer than 12 mm, so that a third of it
    // passes the 4 mm nose.
    p.len = s1 - s0;
    p.r0 = r0;
    p.r1 = r1;
    p.mat = m;
    finishBounds(p);
    prims.push_back(p);
  };
  Material steel{{175, 175, 180}, 0.45, 0.9, 60};
  Material tungsten{st.barrel, 0.5, 0.8, 40, 1};  // grooves keyed on the distance from the segment start
  Material ring{{60, 60, 62}, 0.5, 0.5, 30};
  Material shaft{st.shaft, 0.7, 0.35, 25};
  Material flight{st.flight, 0.85, 0.08, 8, 2, st.accent};

  // Point 2.3 mm across, 8 mm of it in the sisal; barrel, shaft and four flight wings behind it.
  const double b0 = ds.pointLength, b1 = b0 + ds.barrelLength, shaftEnd = b1 + 2.0 + ds.shaftLength;
  // Hits below the face are rejected, but on a leaning dart a sliver of this buried piece still
  // rises above the face beside the tip.
  frustum(-8.0, 0.0, 0.5, 1.1, steel);
  frustum(0.0, b0, 1.1, 1.2, steel);
  if (ds.torpedo) {
    // Swells to its widest a third of the way back, then slims towards the shaft.
    const double m = b0 + ds.barrelLength / 3.0;
    frustum(b0, b0 + 4.0, 1.2, ds.barrelNoseRadius, tungsten);
    frustum(b0 + 4.0, m, ds.barrelNoseRadius, ds.barrelRadius, tungsten);
    frustum(m, b1, ds.barrelRadius, 2.4, tungsten);
  } else {
    frustum(b0, b0 + 3.0, 1.2, ds.barrelNoseRadius, tungsten);
    frustum(b0 + 3.0, b1 - 3.0, ds.barrelRadius, ds.barrelRadius, tungsten);
    frustum(b1 - 3.0, b1, ds.barrelRadius, 2.4, tungsten);
  }
  frustum(b1, b1 + 2.0, 2.4, 2.4, ring);
  frustum(b1 + 2.0, shaftEnd, 2.4, 2.8, shaft);
  // Wings lie in planes through the axis.
  cv::Vec3d ref = std::abs(axis[2]) < 0.9 ? cv::Vec3d(0, 0, 1) : cv::Vec3d(1, 0, 0);
  // Taking away the part of ref along the axis leaves a direction at right angles to it. ref must
  // not run nearly along the axis or almost nothing would be left: at 10 degrees of tilt the axis
  // has z = 0.98 and x serves as reference, past about 26 degrees z does.
  cv::Vec3d u = normalize(ref - axis * ref.dot(axis));
  cv::Vec3d v = axis.cross(u);
  for (int k = 0; k < 4; ++k) {
    // With spin 0 the wings stand at 45, 135, 225 and 315 degrees from u, two crossed planes.
    const double a = deg2rad(dart.spinDeg + 45.0 + 90.0 * k);
    Prim p;
    p.type = PrimType::Wing;
    p.a = tip;
    p.axis = axis;
    p.b = normalize(u * std::cos(a) + v * std::sin(a));
    // Measured from the tip, because a is the tip here and not the start of the piece as in the
    // frustums. The flights overlap the last 8 mm of the shaft.
    p.s0 = shaftEnd - 8.0;
    p.s1 = p.s0 + ds.flightLength;
    p.r0 = 2.5;
    p.r1 = ds.flightWidth;
    p.shape = ds.flightShape;
    p.mat = flight;
    finishBounds(p);
    prims.push_back(p);
  }
}

// Builds the hand from a flat ellipsoid and capsules that run into each other. The nearest surface
// wins in the trace, so the overlaps look like closed joints. An absent hand adds nothing.
void addHand(const Hand& hand, std::vector<Prim>& prims) {
  if (!hand.present) return;
  const double yaw = deg2rad(hand.yawDeg);
  // Fingers point up the board, curling towards it; the forearm runs out to the thrower.
  const cv::Vec3d e3(0, 0, 1);
  // e1 is the direction of the fingers, e2 runs across the palm and e3p out of the back of the
  // hand. At yaw 0 e1 points up and slightly into the board and e2 to the left, which is the
  // thumb's side.
  const cv::Vec3d e1 = normalize(cv::Vec3d(std::sin(yaw), std::cos(yaw), -0.25));
  const cv::Vec3d e2 = normalize(e3.cross(e1));
  const cv::Vec3d e3p = e1.cross(e2);
  const cv::Vec3d P(hand.palm.x, hand.palm.y, hand.palm.z);
  Material skin{{120, 150, 205}, 0.8, 0.12, 10};
  Material sleeve{{70, 45, 35}, 0.8, 0.03, 5};

  Prim palm;
  palm.type = PrimType::Ellipsoid;
  palm.a = P;
  palm.e1 = e1;
  palm.e2 = e2;
  palm.e3 = e3p;
  palm.radii = {48, 42, 16};
  palm.mat = skin;
  finishBounds(palm);
  prims.push_back(palm);

  auto capsule = [&](const cv::Vec3d& a, const cv::Vec3d& b, double r, const Material& m) {
    Prim p;
    p.type = PrimType::Capsule;
    p.a = a;
    p.axis = normalize(b - a);
    p.len = cv::norm(b - a);
    p.r0 = r;
    p.mat = m;
    finishBounds(p);
    prims.push_back(p);
  };
  const double offsets[4] = {-27, -9, 9, 27};
  const double lengths[4] = {38, 44, 42, 32};
  const double radii[4] = {8.0, 8.5, 8.3, 7.2};
  for (int f = 0; f < 4; ++f) {
    // The roots sit near the rim of the 48 mm palm, close enough for the finger's own radius to
    // join it. The outer part is three quarters as long as the inner and bends towards the board:
    // 44 mm is followed by 33.
    const cv::Vec3d base = P + e1 * 42.0 + e2 * offsets[f];
    const cv::Vec3d mid = base + normalize(e1 - 0.3 * e3p) * lengths[f];
    const cv::Vec3d end = mid + normalize(0.5 * e1 - e3p) * (lengths[f] * 0.75);
    capsule(base, mid, radii[f], skin);
    capsule(mid, end, radii[f] * 0.92, skin);
  }
  // The thumb starts inside the palm's 42 mm half width, slants outwards, and its last joint turns
  // back along the fingers.
  const cv::Vec3d tb = P - e1 * 12.0 + e2 * 36.0;
  const cv::Vec3d tm = tb + normalize(0.6 * e1 + 0.7 * e2 - 0.4 * e3p) * 38.0;
  capsule(tb, tm, 11.0, skin);
  capsule(tm, tm + normalize(0.9 * e1 + 0.1 * e2 - 0.6 * e3p) * 30.0, 9.5, skin);
  // Forearm towards the thrower, who stands in front and lower down.
  const cv::Vec3d wrist = P - e1 * 50.0 + e3 * 6.0;
  // Runs out of the board and downwards; subtracting e1 lets the arm follow the yaw of the hand.
  // Skin ends 170 mm from the wrist, where the wider sleeve begins.
  const cv::Vec3d armDir = normalize(cv::Vec3d(0.0, -0.55, 1.0) - e1 * 0.4);
  capsule(wrist, wrist + armDir * 170.0, 31.0, skin);
  capsule(wrist + armDir * 170.0, wrist + armDir * 450.0, 45.0, sleeve);
}

}  // namespace

// ---------------------------------------------------------------- cameras

namespace {

// Pose of a camera at `centre` looking at `aim` on the face, upright, turned by `rollDeg`.
void poseCamera(CameraModel& c, const cv::Vec3d& aim) {
  // Makes right, down and forward the rows of R, matching a picture whose y grows downwards. down
  // is the board normal without its forward part, reversed, so the view must not run straight
  // along the normal: nothing would be left to normalise.
  const cv::Vec3d f = normalize(aim - c.centre);
  const cv::Vec3d up(0, 0, 1);
  cv::Vec3d down = -normalize(up - f * up.dot(f));
  cv::Vec3d right = down.cross(f);
  const double roll = deg2rad(c.rollDeg);
  // Turns both picture axes together about the line of sight, so they stay at right angles and the
  // aim point keeps its pixel.
  const cv::Vec3d r2 = std::cos(roll) * right + std::sin(roll) * down;
  const cv::Vec3d d2 = -std::sin(roll) * right + std::cos(roll) * down;
  c.R = cv::Matx33d(r2[0], r2[1], r2[2], d2[0], d2[1], d2[2], f[0], f[1], f[2]);
  // Gives R * centre + t = 0, so the camera itself is the origin of camera space.
  c.t = -(c.R * c.centre);
}

// Pinhole picture (no distortion) of the circle of `radius` on the face: its bounding box.
cv::Rect2d circleBox(const CameraModel& c, double radius) {
  // Takes 72 points, one every 5 degrees. The limits start at opposite extremes, so the first
  // point replaces the four of them.
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  for (int i = 0; i < 72; ++i) {
    const double a = 2 * kPi * i / 72;
    const cv::Vec3d q = c.R * cv::Vec3d(radius * std::sin(a), radius * std::cos(a), 0) + c.t;
    // A point level with or behind the camera has no usable picture. The huge box then reads as
    // far too large, and both loops in placeCamera answer by moving out.
    if (q[2] <= 1) return {-1e9, -1e9, 2e9, 2e9};
    const double u = c.focalPx * q[0] / q[2] + c.principal.x, v = c.focalPx * q[1] / q[2] + c.principal.y;
    x0 = std::min(x0, u), x1 = std::max(x1, u), y0 = std::min(y0, v), y1 = std::max(y1, v);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// A camera placed as asked: distance and aim so that the face fills the wanted share of the
// picture's height with the face centred vertically, moved out until the doubles fit the frame.
CameraModel placeCamera(const SceneConfig& cfg, const CameraPlacement& pl, const char* position) {
  const BoardGeometry g;
  CameraModel c;
  c.position = position;
  c.azimuthDeg = pl.azimuthDeg;
  c.elevationDeg = pl.elevationDeg;
  c.rollDeg = pl.rollDeg;
  // Half the width over the tangent of half the angle: 1280 pixels at 70 degrees give 640 / 0.70 =
  // 914.
  c.focalPx = (cfg.width / 2.0) / std::tan(deg2rad(pl.hfovDeg) / 2);
  c.principal = {cfg.width / 2.0, cfg.height / 2.0};
  c.k1 = pl.k1;
  c.whiteBalance = pl.whiteBalance;
  c.exposure = pl.exposure;
  const double az = deg2rad(pl.azimuthDeg), el = deg2rad(pl.elevationDeg);
  const cv::Vec3d out(std::sin(az), std::cos(az), 0.0);
  const cv::Vec3d lift = std::cos(el) * out + std::sin(el) * cv::Vec3d(0, 0, 1);
  // First guess, as if the face were seen straight on: with 914 pixels, 0.7 and 720 lines it is
  // 451 * 914 / 504, about 818 mm. An oblique view looks flatter, so the loop below corrects it.
  double dist = 2.0 * g.boardRadius * c.focalPx / (pl.boardHeightFraction * cfg.height);
  double offset = 0;
  // aim slides in the face plane along the camera's azimuth and the camera moves with it, so the
  // elevation stays as asked while offset changes.
  auto place = [&] {
    const cv::Vec3d aim = out * offset;
    c.centre = aim + dist * lift;
    c.distanceMm = cv::norm(c.centre);
    poseCamera(c, aim);
  };
  for (int it = 0; it < 60; ++it) {
    place();
    const cv::Rect2d box = circleBox(c, g.boardRadius);
    // The picture's height falls roughly as the distance grows, so the ratio is the next factor.
    // The clamp limits a step to a fifth less or a quarter more, which also tames the huge box
    // from circleBox.
    dist *= std::clamp(box.height / (pl.boardHeightFraction * cfg.height), 0.8, 1.25);
    // Aiming nearer the camera lifts the picture of the board.
    const double centreErr = box.y + box.height / 2 - cfg.height / 2.0;
    // Turns the pixel error into mm at this distance and takes half of it, so that the aim and
    // distance corrections settle instead of swinging. A face 20 pixels too low at 800 mm moves
    // the aim 8.8 mm towards the camera.
    offset = std::clamp(offset + 0.5 * centreErr * dist / c.focalPx, -150.0, 150.0);
  }
  const double mx = 0.02 * cfg.width, my = 0.02 * cfg.height;
  for (int it = 0; it < 80; ++it) {
    place();
    const cv::Rect2d d = circleBox(c, g.doubleOuter + 8);
    // Stops once a ring 8 mm outside the doubles keeps a 2 percent margin on the four sides. Until
    // then the camera backs off by 3 percent a step, so the face can end up smaller than asked.
    if (d.x > mx && d.y > my && d.x + d.width < cfg.width - mx && d.y + d.height < cfg.height - my) break;
    dist *= 1.03;
  }
  return c;
}

}  // namespace

std::vector<CameraModel> makeCameras(const SceneConfig& cfg) {
  // Exactly three placements replace the nominal rig; with another count they are ignored. Placed
  // cameras take nothing from the seed, the jitter or lensK1.
  if (cfg.placements.size() == 3) {
    const char* names[3] = {"TOP", "MIDDLE", "BOTTOM"};
    std::vector<CameraModel> cams;
    for (int i = 0; i < 3; ++i) cams.push_back(placeCamera(cfg, cfg.placements[static_cast<size_t>(i)], names[i]));
    return cams;
  }
  std::mt19937_64 rng(cfg.seed * 0x9E3779B97F4A7C15ull + 17);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  // Draws a number even when cameraJitter is 0. Adding or removing a call shifts the draws after
  // it, so the same seed would then give other cameras.
  auto jit = [&](double amount) { return uni(rng) * amount * cfg.cameraJitter; };

  struct Nominal {
    const char* position;
    double azimuth, distance, elevation, roll, aimOffset;
    cv::Vec3d wb;
    double exposure;
  };
  // Azimuths are the clock angles of sectors 12, 6 and 7: each camera sees that sector at the
  // bottom of its picture. Distances and elevations follow a clamp-on rig on a light ring.
  const Nominal nominal[3] = {
      {"TOP", 324.0, 365.0, 34.0, 1.5, 42.0, {1.06, 1.0, 0.95}, 1.05},
      {"MIDDLE", 90.0, 385.0, 37.0, -1.0, 40.0, {1.02, 1.0, 0.98}, 1.02},
      {"BOTTOM", 216.0, 350.0, 31.0, 0.5, 45.0, {1.08, 1.0, 0.92}, 1.0},
  };
  std::vector<CameraModel> cams;
  for (int i = 0; i < 3; ++i) {
    const Nominal& n = nominal[i];
    CameraModel c;
    c.position = n.position;
    c.azimuthDeg = n.azimuth + jit(2.5);
    c.distanceMm = n.distance + jit(15.0);
    c.elevationDeg = n.elevation + jit(2.0);
    c.rollDeg = n.roll + jit(1.5);
    c.focalPx = 900.0 * cfg.width / 1280.0 * (1.0 + jit(0.02));  // same view at any frame size
    // Both offsets scale with the width, as the focal length does, so the framing keeps its
    // proportions at another frame size.
    c.principal = {cfg.width / 2.0 + jit(6.0) * cfg.width / 1280.0, cfg.height / 2.0 + jit(5.0) * cfg.width / 1280.0};
    c.k1 = cfg.lensK1;
    c.whiteBalance = n.wb;
    c.exposure = n.exposure * (1.0 + jit(0.03));
    const double az = deg2rad(c.azimuthDeg), el = deg2rad(c.elevationDeg);
    const cv::Vec3d out(std::sin(az), std::cos(az), 0.0);
    // Aimed a little towards the camera from the bull, so the near half of the doubles (which
    // perspective makes about twice as tall as the far half) fits in the picture too.
    const cv::Vec3d aim = out * (n.aimOffset + jit(6.0)) + cv::Vec3d(jit(6.0), jit(6.0), 0.0);
    // Measured from the bull, not from the aim point. At 385 mm and 37 degrees the middle camera
    // stands 307 mm out from the board's axis and 232 mm in front of the face.
    c.centre = c.distanceMm * (std::cos(el) * out + std::sin(el) * cv::Vec3d(0, 0, 1));
    // The same construction as in poseCamera. The two must agree on which way is down and on the
    // sign of roll.
    const cv::Vec3d f = normalize(aim - c.centre);
    const cv::Vec3d up(0, 0, 1);
    cv::Vec3d down = -normalize(up - f * up.dot(f));
    cv::Vec3d right = down.cross(f);
    const double roll = deg2rad(c.rollDeg);
    const cv::Vec3d r2 = std::cos(roll) * right + std::sin(roll) * down;
    const cv::Vec3d d2 = -std::sin(roll) * right + std::cos(roll) * down;
    c.R = cv::Matx33d(r2[0], r2[1], r2[2], d2[0], d2[1], d2[2], f[0], f[1], f[2]);
    c.t = -(c.R * c.centre);
    cams.push_back(c);
  }
  return cams;
}

// Takes 36 points, 10 degrees apart, on a ring 8 mm outside the doubles and asks whether something
// crosses the line from the camera to one of them; the first blocked line settles it. The cabinet,
// LED ring and lamp repeat the shapes that renderBase draws, so change their sizes in both places.
bool doublesHidden(const SceneConfig& cfg, const CameraModel& cam) {
  const BoardGeometry g;
  const Surroundings& room = cfg.room;
  const cv::Vec3d o = cam.centre;
  // Does the segment from the camera to `p` pass through the rectangle at p0 spanned by e1
  // (0..l1) and e2 (-l2/2..l2/2)?
  auto crossesPanel = [&](const cv::Vec3d& p, const cv::Vec3d& p0, const cv::Vec3d& e1, double l1, const cv::Vec3d& e2,
                          double l2) {
    const cv::Vec3d d = p - o, n = e1.cross(e2);
    const double dn = d.dot(n);
    if (std::abs(dn) < 1e-12) return false;
    const double t = (p0 - o).dot(n) / dn;
    // d is not normalised, so t is 0 at the camera and 1 at the board point. Panels behind the
    // camera or beyond the board fall outside that range.
    if (t <= 0 || t >= 1) return false;
    const cv::Vec3d x = o + t * d;
    const double s1 = (x - p0).dot(e1), s2 = (x - p0).dot(e2);
    return s1 >= 0 && s1 <= l1 && std::abs(s2) <= l2 / 2;
  };
  for (int i = 0; i < 36; ++i) {
    const double a = deg2rad(10.0 * i);
    const cv::Vec3d p = toWorld(cfg, {(g.doubleOuter + 8) * std::sin(a), (g.doubleOuter + 8) * std::cos(a), 0.0});
    const cv::Vec3d d = p - o;
    if (room.cabinet) {
      const double W = room.cabinetWidth, H = room.cabinetHeight, D = room.cabinetDepth;
      const cv::Vec3d ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
      // The right door runs along (-cos, 0, sin) from its hinge: at 0 degrees it lies across the
      // opening, at 90 it stands straight out, at 180 it points away from the board. The left door
      // mirrors it.
      const double th = deg2rad(room.doorAngleDeg);
      if (crossesPanel(p, {-W / 2, 0, kWallZ}, ez, D, ey, H) || crossesPanel(p, {W / 2, 0, kWallZ}, ez, D, ey, H) ||
          crossesPanel(p, {0, H / 2, kWallZ}, ez, D, ex, W) || crossesPanel(p, {0, -H / 2, kWallZ}, ez, D, ex, W) ||
          crossesPanel(p, {W / 2, 0, kWallZ + D}, cv::Vec3d(-std::cos(th), 0, std::sin(th)), W / 2, ey, H) ||
          crossesPanel(p, {-W / 2, 0, kWallZ + D}, cv::Vec3d(std::cos(th), 0, std::sin(th)), W / 2, -ey, H))
        return true;
    }
    if (room.emitter == Emitter::LedRing) {
      // Outer wall of the ring housing, between its lower and upper edge.
      const double R = room.ledRingRadius + 14, z0 = room.ledRingZ - 10, z1 = room.ledRingZ + 10;
      const double A = d[0] * d[0] + d[1] * d[1], B = 2 * (o[0] * d[0] + o[1] * d[1]);
      // Tries the inner and outer wall of the housing, 270 and 284 mm by default. The line is
      // blocked if it meets one of them between 35 and 55 mm in front of the face.
      for (double radius : {room.ledRingRadius, R}) {
        const double C = o[0] * o[0] + o[1] * o[1] - radius * radius, disc = B * B - 4 * A * C;
        if (A < 1e-12 || disc < 0) continue;
        for (double t : {(-B - std::sqrt(disc)) / (2 * A), (-B + std::sqrt(disc)) / (2 * A)}) {
          const double z = o[2] + t * d[2];
          if (t > 0 && t < 1 && z >= z0 && z <= z1) return true;
        }
      }
    }
    if (room.emitter == Emitter::Lamp) {
      const cv::Vec3d c(0, 420, 230);
      // Nearest point of the line of sight to the lamp's centre. The clamp keeps it between camera
      // and board, so a lamp behind the camera is measured from the camera itself.
      const double t = std::clamp((c - o).dot(d) / d.dot(d), 0.0, 1.0);
      if (cv::norm(o + t * d - c) < 55) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- renderer

struct Renderer::Impl {
  cv::Mat faceTexture;   // BGRA, board face seen from the front, lit
  cv::Mat numberMask;    // 8-bit, wire numbers and their ring
  // An empty Mat in this list, or in undistort, smallBase or lastScene, means that the camera's
  // entry has not been built yet.
  std::vector<cv::Mat> base;     // per camera, supersampled board without darts
  std::vector<cv::Mat> undistort;  // per camera, CV_32FC2 undistorted normalised coordinates
  std::vector<cv::Mat> gain;       // per camera, CV_32FC3 exposure x white balance x vignetting
  std::vector<cv::Mat> smallBase;  // per camera, the board without darts at frame scale (with margin)
  std::vector<cv::Mat> noiseBank;  // CV_16SC3 sensor noise fields, larger than the frame
  // Last dart render per camera: a sequence shows the same darts for many frames.
  std::vector<std::vector<Dart>> lastDarts;
  // Belongs to lastDarts of the same camera. The two are written together, and the picture holds
  // for that list of darts.
  std::vector<cv::Mat> lastScene;
};

namespace {

// Compares in list order and without tolerance, so the same darts in another order count as
// different and are traced again.
bool sameDarts(const std::vector<Dart>& a, const std::vector<Dart>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].tip != b[i].tip || a[i].tiltDeg != b[i].tiltDeg || a[i].tiltDirDeg != b[i].tiltDirDeg ||
        a[i].spinDeg != b[i].spinDeg || a[i].style != b[i].style)
      return false;
    const DartDesign &p = a[i].design, &q = b[i].design;
    if (p.barrelLength != q.barrelLength || p.barrelRadius != q.barrelRadius || p.torpedo != q.torpedo ||
        p.shaftLength != q.shaftLength || p.flightLength != q.flightLength || p.flightWidth != q.flightWidth ||
        p.flightShape != q.flightShape || p.ownColours != q.ownColours || p.flight != q.flight ||
        p.barrel != q.barrel || p.shaft != q.shaft || p.accent != q.accent)
      return false;
  }
  return true;
}

}  // namespace

namespace {

// Pinhole projection into the supersampled render of camera c (margin included, no distortion).
struct RenderProjector {
  cv::Matx33d R;
  cv::Vec3d t, centre;
  double f, cx, cy;
  // depth is the distance along the optical axis. At or behind the camera the division yields a
  // meaningless pixel, so callers that may get there ask for depth and test it.
  cv::Point2d operator()(const cv::Vec3d& w, double* depth = nullptr) const {
    const cv::Vec3d c = R * w + t;
    if (depth) *depth = c[2];
    return {f * c[0] / c[2] + cx, f * c[1] / c[2] + cy};
  }
  // The inverse of operator(): from pixel to direction. R is a rotation, so its transpose undoes
  // it. The unit length is a condition of the sphere and capsule tests.
  cv::Vec3d ray(double u, double v) const {
    return normalize(R.t() * cv::Vec3d((u - cx) / f, (v - cy) / f, 1.0));
  }
};

RenderProjector renderProjector(const CameraModel& cam, double scale) {
  RenderProjector p;
  p.R = cam.R;
  p.t = cam.t;
  p.centre = cam.centre;
  p.f = cam.focalPx * scale;
  // 1x pixel x covers supersampled pixels [x*S, x*S+S): its centre is x*S + (S-1)/2.
  p.cx = (cam.principal.x + kMargin) * scale + (scale - 1) / 2.0;
  // With scale 3 and a principal y of 360 this is (360 + 48) * 3 + 1 = 1225, the middle of rows
  // 1224 to 1226. At scale 1 the last term is 0.
  p.cy = (cam.principal.y + kMargin) * scale + (scale - 1) / 2.0;
  return p;
}

// On a plane of constant z a world point is (x, y, 1) times three columns: the first two of R, and
// z times the third plus t. With K in front, one matrix maps the whole plane, so a flat texture
// can be warped instead of traced.
cv::Matx33d planeHomography(const RenderProjector& p, double z) {
  cv::Matx33d K(p.f, 0, p.cx, 0, p.f, p.cy, 0, 0, 1);
  const cv::Vec3d c3 = z * cv::Vec3d(p.R(0, 2), p.R(1, 2), p.R(2, 2)) + p.t;
  cv::Matx33d M(p.R(0, 0), p.R(0, 1), c3[0], p.R(1, 0), p.R(1, 1), c3[1], p.R(2, 0), p.R(2, 1), c3[2]);
  return K * M;
}

// Texture pixel -> world millimetres on the board face.
cv::Matx33d textureToWorld(const SceneConfig& cfg) {
  // The middle of 3000 pixels is 1499.5, between two pixels. The minus in the second row flips y,
  // since image rows grow downwards. buildTextures works out x and y per pixel in the same way,
  // and the two must agree.
  const double c = (kTexSize - 1) / 2.0;
  cv::Matx33d A(1 / kTexScale, 0, -c / kTexScale, 0, -1 / kTexScale, c / kTexScale, 0, 0, 1);
  return boardToWorld(cfg.boardRotationDeg) * A;
}

// A print on the face texture: text set along the ring, read from outside the board (turned over
// in the lower half), or an emblem with the text cut out of a disc.
void drawPrint(cv::Mat& face, const RingPrint& print) {
  const double c = (kTexSize - 1) / 2.0;
  const double a = deg2rad(print.angleDeg);
  // Angle 0 is up, so sin goes to the column and -cos to the row. The default print at -38 degrees
  // and 214 mm is centred near column 709, row 488, in the upper left.
  const cv::Point2d centre(c + print.radiusMm * std::sin(a) * kTexScale, c - print.radiusMm * std::cos(a) * kTexScale);
  cv::Mat patch;
  // Positive angles turn anticlockwise in OpenCV, so the minus turns the text clockwise with the
  // ring.
  double rotation = -print.angleDeg;
  // A height of 0 is handled before emblem is looked at, so such a print is plain text, and it is
  // not turned over in the lower half.
  if (print.heightMm <= 0) {
    // The mocks' maker's print (fixed size).
    patch = cv::Mat(160, 900, CV_8U, cv::Scalar(0));
    cv::putText(patch, print.text, {20, 120}, cv::FONT_HERSHEY_DUPLEX, 3.2, 255, 9, cv::LINE_AA);
  } else {
    // The stroke grows with the letters: 9 mm gives a scale of 2.45 and a stroke of 5 pixels. Tiny
    // letters keep a stroke of 2.
    const double scale = print.heightMm * kTexScale / 22.0;
    const int thick = std::max(2, static_cast<int>(std::lround(scale * 2.2)));
    int baseline = 0;
    const cv::Size ts = cv::getTextSize(print.text, cv::FONT_HERSHEY_DUPLEX, scale, thick, &baseline);
    if (print.emblem) {
      // The radius is 0.62 of the longer text side plus 8 pixels, which leaves ink around the
      // letters. These are drawn as 0, so the board shows through them.
      const int r = static_cast<int>(std::max(ts.width, ts.height) * 0.62) + 8;
      patch = cv::Mat(2 * r + 8, 2 * r + 8, CV_8U, cv::Scalar(0));
      cv::circle(patch, {r + 4, r + 4}, r, 255, cv::FILLED, cv::LINE_AA);
      cv::putText(patch, print.text, {r + 4 - ts.width / 2, r + 4 + ts.height / 2}, cv::FONT_HERSHEY_DUPLEX, scale, 0,
                  thick, cv::LINE_AA);
    } else {
      patch = cv::Mat(ts.height + baseline + 24, ts.width + 24, CV_8U, cv::Scalar(0));
      cv::putText(patch, print.text, {12, 12 + ts.height}, cv::FONT_HERSHEY_DUPLEX, scale, 255, thick, cv::LINE_AA);
    }
    if (std::cos(a) < 0) rotation += 180.0;  // readable from outside in the lower half
  }
  const cv::Point2f pc(patch.cols / 2.0f, patch.rows / 2.0f);
  cv::Mat M = cv::getRotationMatrix2D(pc, rotation, 1.0);
  // The matrix turns the patch about its own centre; these two terms then carry that centre to its
  // place on the face.
  M.at<double>(0, 2) += centre.x - pc.x;
  M.at<double>(1, 2) += centre.y - pc.y;
  cv::Mat placed;
  cv::warpAffine(patch, placed, M, face.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  for (int i = 0; i < kTexSize; ++i) {
    const uchar* m = placed.ptr<uchar>(i);
    cv::Vec4b* out = face.ptr<cv::Vec4b>(i);
    for (int j = 0; j < kTexSize; ++j) {
      if (!m[j]) continue;
      // Ink covers at most 85 percent, so the sisal still shows through it. The alpha channel is
      // left as it was.
      const double al = m[j] / 255.0 * 0.85;
      for (int k = 0; k < 3; ++k) out[j][k] = cv::saturate_cast<uchar>(out[j][k] * (1 - al) + print.ink[k] * al);
    }
  }
}

// Paints the face once for the three cameras: lit colours times fibre noise, then the prints. The
// digits go into a mask of their own because renderBase raises them off the face. The random
// fields are filled before the parallel loop, so the result does not depend on how the rows are
// shared out.
void buildTextures(const SceneConfig& cfg, const BoardGeometry& g, cv::Mat& face, cv::Mat& numbers) {
  // Sisal fibre: fine grain plus slightly coarser mottling.
  cv::Mat grain(kTexSize, kTexSize, CV_32F), mottle(kTexSize / 8, kTexSize / 8, CV_32F);
  cv::RNG rng(cfg.seed * 7919 + 3);
  rng.fill(grain, cv::RNG::NORMAL, 0.0, 1.0);
  rng.fill(mottle, cv::RNG::NORMAL, 0.0, 1.0);
  cv::GaussianBlur(grain, grain, cv::Size(0, 0), 2.0);
  cv::GaussianBlur(mottle, mottle, cv::Size(0, 0), 1.5);
  cv::resize(mottle, mottle, grain.size(), 0, 0, cv::INTER_CUBIC);
  // Blurring shrinks the spread of the noise. Both fields are brought back to mean 0 and deviation
  // 1, so the strengths below read directly: 0.16 is 16 percent per standard deviation.
  for (cv::Mat* m : {&grain, &mottle}) {
    cv::Scalar mean, sd;
    cv::meanStdDev(*m, mean, sd);
    *m = (*m - mean[0]) / std::max(1e-6, sd[0]);
  }

  // Colours under the default light (BGR). Cream is nearly white, as on the real photos.
  const BoardDesign& design = cfg.board;
  const cv::Vec3d black = design.black, cream = design.cream, red = design.red, green = design.green,
                  surround = design.outer;
  face.create(kTexSize, kTexSize, CV_8UC4);
  const cv::Matx33d toWorld = textureToWorld(cfg);
  cv::parallel_for_(cv::Range(0, kTexSize), [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      const float* gr = grain.ptr<float>(i);
      const float* mo = mottle.ptr<float>(i);
      cv::Vec4b* out = face.ptr<cv::Vec4b>(i);
      const double c = (kTexSize - 1) / 2.0;
      for (int j = 0; j < kTexSize; ++j) {
        const double x = (j - c) / kTexScale, y = (c - i) / kTexScale;
        const double r = std::hypot(x, y);
        // Half a millimetre past the edge is kept for the soft rim. Beyond it alpha is 0, and
        // renderBase shows the surroundings there.
        if (r > g.boardRadius + 0.5) {
          out[j] = cv::Vec4b(0, 0, 0, 0);
          continue;
        }
        double phi = std::atan2(x, y) * 180.0 / kPi;
        if (phi < 0) phi += 360.0;
        // Adding half a sector centres 20 on the top. 355 degrees gives floor(364 / 18) = 20,
        // which the modulo folds back to 0, the same sector as 5 degrees.
        const int sector = static_cast<int>(std::floor((phi + 9.0) / 18.0)) % 20;
        const bool even = sector % 2 == 0;
        cv::Vec3d col;
        if (r <= g.bullRadius) col = red;
        else if (r <= g.outerBullRadius) col = green;
        else if (r <= g.trebleInner) col = even ? black : cream;
        else if (r <= g.trebleOuter) col = even ? red : green;
        else if (r <= g.doubleInner) col = even ? black : cream;
        else if (r <= g.doubleOuter) col = even ? red : green;
        else col = surround;
        // Sisal fibre ends show as speckle, strongest on the dark fields.
        const bool dark = std::max({col[0], col[1], col[2]}) < 80;
        // With the default colours the black fields, whose channels reach 38, get the strong
        // speckle; cream, red and green have a channel above 80 and get the faint one.
        const double fibre =
            1.0 + design.sisal * ((dark ? 0.16 : 0.03) * gr[j] + (dark ? 0.08 : 0.015) * mo[j]);
        const cv::Vec3d w = toWorld * cv::Vec3d(j, i, 1.0);
        const double light = illumination(cfg, w[0], w[1]);
        // The face edge is rounded off over the last 1.5 mm.
        const double edge = 1.0 - 0.5 * smoothstep(g.boardRadius - 1.5, g.boardRadius, r);
        const double alpha = 1.0 - smoothstep(g.boardRadius - 0.1, g.boardRadius + 0.5, r);
        cv::Vec4b px;
        // The colour is already multiplied by alpha here. renderBase counts on that and adds it
        // without scaling it again.
        for (int k = 0; k < 3; ++k) px[k] = cv::saturate_cast<uchar>(col[k] * fibre * light * edge * alpha);
        px[3] = cv::saturate_cast<uchar>(255.0 * alpha);
        out[j] = px;
      }
    }
  });

  // Maker's prints on the outer black, as real boards carry.
  for (const RingPrint& print : design.prints) drawPrint(face, print);

  // Wire numbers: upright in the upper half, tops towards the bull in the lower half.
  numbers = cv::Mat::zeros(kTexSize, kTexSize, CV_8U);
  const double c = (kTexSize - 1) / 2.0;
  const double px = kTexScale;
  for (int k = 0; k < 20; ++k) {
    const std::string text = std::to_string(kSectorNumbers[static_cast<size_t>(k)]);
    const double phi = 18.0 * k;
    const double a = deg2rad(phi);
    // Lettering styles: thin sans digits turned with the ring (tops to the bull in the lower half),
    // bold wide digits with their tops outwards all round, or serif digits standing level.
    const int font = design.lettering == 1 ? cv::FONT_HERSHEY_DUPLEX
                     : design.lettering == 2 ? cv::FONT_HERSHEY_TRIPLEX
                                             : cv::FONT_HERSHEY_SIMPLEX;
    const double thick = g.numberWireDiameter * px * (design.lettering == 1 ? 1.4 : 1.0);
    const double fontScale = g.numberHeight * px / 22.0;
    int baseline = 0;
    const cv::Size ts = cv::getTextSize(text, font, fontScale, static_cast<int>(thick), &baseline);
    const int pw = ts.width + 40, ph = ts.height + 40;
    cv::Mat patch(ph, pw, CV_8U, cv::Scalar(0));
    cv::putText(patch, text, {20, 20 + ts.height}, font, fontScale, 255,
                static_cast<int>(std::lround(thick)), cv::LINE_AA);
    // 6 and 11 stand at 90 and 270 degrees, where the cosine is a rounding error around 0. The
    // tolerance puts both in the upper half.
    const bool upper = std::cos(a) >= -1e-9;
    // Rotation of the glyph on the texture (image rows grow downwards, so clockwise is positive).
    const double glyphRot = design.lettering == 1 ? phi : design.lettering == 2 ? 0.0 : upper ? phi : phi - 180.0;
    cv::Point2d centre(c + g.numberRadius * std::sin(a) * px, c - g.numberRadius * std::cos(a) * px);
    // glyphRot is clockwise and OpenCV turns anticlockwise, hence the minus. In the default
    // lettering 3, at 180 degrees, gets 180 - 180 = 0 and stands upright.
    cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(pw / 2.0f, ph / 2.0f), -glyphRot, 1.0);
    M.at<double>(0, 2) += centre.x - pw / 2.0;
    M.at<double>(1, 2) += centre.y - ph / 2.0;
    // Half the diagonal of the patch is at most 0.71 times its longer side, so a square reaching
    // that side in each direction holds it at whatever angle. Warping just this region spares
    // twenty passes over the whole texture.
    const int half = std::max(pw, ph);
    cv::Rect roi(static_cast<int>(centre.x) - half, static_cast<int>(centre.y) - half, 2 * half, 2 * half);
    roi &= cv::Rect(0, 0, kTexSize, kTexSize);
    // The region has its own origin, so its corner is taken off the shift. This must follow the
    // crop to the texture, which can move that corner.
    M.at<double>(0, 2) -= roi.x;
    M.at<double>(1, 2) -= roi.y;
    cv::Mat placed;
    cv::warpAffine(patch, placed, M, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::Mat dst = numbers(roi);
    // The regions of neighbouring numbers can overlap. Taking the maximum keeps the digit drawn
    // before, which a copy would erase.
    cv::max(dst, placed, dst);
  }
  cv::circle(numbers, {static_cast<int>(c), static_cast<int>(c)},
             static_cast<int>(std::lround(g.numberRingWireRadius * px)), 255,
             static_cast<int>(std::lround(g.numberWireDiameter * px)), cv::LINE_AA);
}

// Mixes one flat colour into the picture with the mask as its opacity: 255 replaces the pixel, 0
// leaves it. The mask must be as large as the picture.
void blendLayer(cv::Mat& img, const cv::Mat& alpha, const cv::Vec3d& colour) {
  cv::parallel_for_(cv::Range(0, img.rows), [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      const uchar* a = alpha.ptr<uchar>(i);
      cv::Vec3b* o = img.ptr<cv::Vec3b>(i);
      for (int j = 0; j < img.cols; ++j) {
        if (!a[j]) continue;
        const double al = a[j] / 255.0;
        for (int k = 0; k < 3; ++k) o[j][k] = cv::saturate_cast<uchar>(o[j][k] * (1 - al) + colour[k] * al);
      }
    }
  });
}

// Round wire lying along a 3-D centre line, drawn as projected strips (supersampled image).
void drawWire(cv::Mat& img, bool shadowPass, const RenderProjector& proj, const std::vector<cv::Vec3d>& line,
              double radius, double light) {
  const double lz = 0.55;  // shadow offset per mm of height (light from the front and above)
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    const cv::Vec3d a = line[i], b = line[i + 1];
    double da = 0, db = 0;
    const cv::Point2d pa = proj(a, &da), pb = proj(b, &db);
    // A piece that reaches the camera's plane is dropped whole, since its projected end would be
    // meaningless.
    if (da <= 1 || db <= 1) continue;
    cv::Point2d dir = pb - pa;
    const double len = std::hypot(dir.x, dir.y);
    if (len < 1e-9) continue;
    const cv::Point2d nrm(-dir.y / len, dir.x / len);
    // Half widths in pixels at the two ends, so the strip narrows with distance. With f = 2700 at
    // 400 mm a radius of 0.55 mm is 3.7 pixels.
    const double wa = radius * proj.f / da, wb = radius * proj.f / db;
    auto quad = [&](double fa, double fb, double offA, double offB, cv::Mat& dst, const cv::Scalar& col,
                    cv::Point2d sa, cv::Point2d sb) {
      const double ext = 0.5;  // overlap neighbouring pieces
      cv::Point2d ea = sa - dir / len * ext, eb = sb + dir / len * ext;
      cv::Point pts[4] = {ea + nrm * (offA + wa * fa), eb + nrm * (offB + wb * fb), eb + nrm * (offB - wb * fb),
                          ea + nrm * (offA - wa * fa)};
      cv::fillConvexPoly(dst, pts, 4, col, cv::LINE_8);
    };
    // Shadow on the face, offset downwards by the light.
    const cv::Vec3d sa3(a[0], a[1] - lz * a[2] * 2, 0.0), sb3(b[0], b[1] - lz * b[2] * 2, 0.0);
    // The offset comes to 1.1 mm per mm of height, down in world axes, so a ring wire centred 0.55
    // mm up throws its shadow 0.6 mm lower. This pass draws white into a mask, which the caller
    // blurs and applies.
    if (shadowPass) {
      quad(1.3, 1.3, 0, 0, img, cv::Scalar(255), proj(sa3), proj(sb3));
      continue;
    }
    // Three strips, each narrower and brighter than the one before, make the wire look round. The
    // narrowest is moved a quarter of the half width to one side as the highlight.
    quad(1.0, 1.0, 0, 0, img, cv::Scalar::all(std::min(255.0, 140 * light)), pa, pb);
    quad(0.7, 0.7, 0, 0, img, cv::Scalar::all(std::min(255.0, 185 * light)), pa, pb);
    quad(0.3, 0.3, -0.25 * wa, -0.25 * wb, img, cv::Scalar::all(std::min(255.0, 245 * light)), pa, pb);
  }
}

// Radial blade wire: a thin strip standing on the face, drawn as the hull of its base and top
// edges (so an oblique view shows its side), with a bright top edge and a shadow.
void drawBlade(cv::Mat& img, bool shadowPass, const RenderProjector& proj, const std::vector<cv::Vec3d>& base,
               const std::vector<double>& heights, double thickness, double light) {
  const double lz = 0.55;
  // heights runs parallel to base, one value per point, so the two lists need the same length.
  for (size_t i = 0; i + 1 < base.size(); ++i) {
    const cv::Vec3d a = base[i], b = base[i + 1];
    const cv::Vec3d along = normalize(b - a);
    const cv::Vec3d side = normalize(along.cross(cv::Vec3d(0, 0, 1))) * (thickness / 2);
    const cv::Vec3d at = a + cv::Vec3d(0, 0, heights[i]), bt = b + cv::Vec3d(0, 0, heights[i + 1]);
    std::vector<cv::Point2f> pts;
    auto add = [&](const cv::Vec3d& w) {
      double d = 0;
      const cv::Point2d p = proj(w, &d);
      if (d > 1) pts.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    };
    if (shadowPass) {
      // The foot of the blade together with its displaced top encloses the shadow. The top of a 2
      // mm blade lands 2.2 mm lower.
      for (const cv::Vec3d& t : {at, bt}) add(cv::Vec3d(t[0], t[1] - 2 * lz * t[2], 0.0) );
      add(a + side);
      add(a - side);
      add(b + side);
      add(b - side);
    } else {
      for (const cv::Vec3d& w : {a + side, a - side, b + side, b - side, at + side * 0.6, at - side * 0.6,
                                 bt + side * 0.6, bt - side * 0.6})
        add(w);
    }
    // Corners at or behind the camera were left out, so fewer than three can remain, and they
    // enclose no area.
    if (pts.size() < 3) continue;
    std::vector<cv::Point2f> hull;
    cv::convexHull(pts, hull);
    std::vector<cv::Point> poly;
    for (const auto& p : hull) poly.emplace_back(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    if (shadowPass) {
      cv::fillConvexPoly(img, poly, cv::Scalar(255), cv::LINE_8);
      continue;
    }
    // The side facing the camera, lit by the ring light.
    const cv::Vec3d mid = (a + b) * 0.5;
    cv::Vec3d n = normalize(side);
    // Turns the normal to the side in view. The lamps then give blades on different bearings
    // different greys.
    if (n.dot(proj.centre - mid) < 0) n = -n;
    const double lit = 0.45 + 0.55 * std::max(0.0, n.dot(lampDirections()[0]) + 0.5 * n.dot(lampDirections()[1]));
    cv::fillConvexPoly(img, poly, cv::Scalar::all(std::min(255.0, 150.0 * lit * light)), cv::LINE_8);
    double da = 0, db = 0;
    const cv::Point2d ta = proj(at, &da), tb = proj(bt, &db);
    if (da > 1 && db > 1) {
      // The bright edge is 0.35 mm wide at the scale of the picture but at least one pixel, so it
      // does not vanish in small renders.
      const int w = std::max(1, static_cast<int>(std::lround(0.35 * proj.f / da)));
      cv::line(img, ta, tb, cv::Scalar::all(std::min(255.0, 240.0 * light)), w, cv::LINE_8);
    }
  }
}

// Screen box of a sphere (whole frame when it reaches behind the camera).
cv::Rect sphereBox(const RenderProjector& proj, const cv::Vec3d& centre, double radius, const cv::Rect& frame) {
  double depth = 0;
  const cv::Point2d c = proj(centre, &depth);
  if (depth - radius < 5.0) return frame;
  // Dividing by the depth of the sphere's nearest point makes the box generous: 20 mm at 400 mm
  // with f = 2700 gives 142 * 1.05 + 2 = 151 pixels. A box that is too small would cut the object,
  // a larger one just costs rays.
  const double rr = radius * proj.f / (depth - radius) * 1.05 + 2;
  return cv::Rect(cv::Point(static_cast<int>(c.x - rr), static_cast<int>(c.y - rr)),
                  cv::Point(static_cast<int>(c.x + rr) + 1, static_cast<int>(c.y + rr) + 1)) &
         frame;
}

// Ray-traces the objects over `img`. With sub > 1, pixels on an object's outline are
// re-sampled with sub x sub rays (inside and outside pixels need only one).
void traceObjects(cv::Mat& img, const RenderProjector& proj, std::vector<Prim>& prims, int sub, double light,
                  const KeyLight& key) {
  // Writes the boxes into prims and keeps pointers into it, so the list must not change during the
  // call. Pixels that no ray hits keep what img held.
  if (prims.empty()) return;
  cv::Rect all;
  const cv::Rect frame(0, 0, img.cols, img.rows);
  for (Prim& p : prims) {
    if (p.type == PrimType::Capsule) {
      // Union of the boxes of pieces along the segment: long arms would otherwise cover everything.
      const int pieces = std::max(1, static_cast<int>(std::ceil(p.len / (2 * p.r0))));
      // Drops the box of an earlier picture. An empty Rect is neutral in the unions that follow.
      p.bbox = cv::Rect();
      // The 280 mm sleeve with its radius of 45 is split into ceil(280 / 90) = 4 pieces.
      for (int k = 0; k < pieces; ++k) {
        const cv::Vec3d c = p.a + p.axis * (p.len * (k + 0.5) / pieces);
        p.bbox |= sphereBox(proj, c, std::hypot(p.len / pieces / 2, p.r0), frame);
      }
    } else {
      p.bbox = sphereBox(proj, p.boundCentre, p.boundRadius, frame);
    }
    all |= p.bbox;
  }
  all &= frame;
  if (all.empty()) return;
  // Copied before pass 1 paints over it. Pass 2 needs the board behind an outline pixel for the
  // rays that miss.
  const cv::Mat background = sub > 1 ? img(all).clone() : cv::Mat();
  // The primitive seen in each pixel as its index plus 1, with 0 for none. Pass 2 finds the
  // outlines from it.
  cv::Mat ids(all.size(), CV_32S, cv::Scalar(0));
  // Traces one ray and returns the id of the nearest primitive. colour is left alone on a miss, so
  // the caller can put the background there first. u is the whole pixel for the box test; uu and
  // vv are the exact position of the ray.
  auto sample = [&](const std::vector<const Prim*>& active, int u, double uu, double vv, cv::Vec3d& colour) {
    const cv::Vec3d d = proj.ray(uu, vv);
    Hit hit;
    int id = 0;
    for (const Prim* p : active) {
      if (u < p->bbox.x || u >= p->bbox.x + p->bbox.width) continue;
      const Material* before = hit.mat;
      const double tBefore = hit.t;
      intersect(*p, proj.centre, d, hit);
      // intersect returns nothing, so a change of distance or material shows that this primitive
      // has become the nearest.
      if (hit.mat != before || hit.t != tBefore) id = static_cast<int>(p - prims.data()) + 1;
    }
    if (hit.mat) colour = shade(hit, d, light, key);
    return id;
  };
  // Shortlist of the primitives whose box touches the row, so that the rays of that row test fewer
  // of them.
  auto activeRow = [&](int v, std::vector<const Prim*>& active) {
    active.clear();
    for (const Prim& p : prims)
      if (v >= p.bbox.y && v < p.bbox.y + p.bbox.height) active.push_back(&p);
  };
  // Pass 1: one ray through each pixel centre.
  cv::parallel_for_(cv::Range(all.y, all.y + all.height), [&](const cv::Range& rows) {
    std::vector<const Prim*> active;
    for (int v = rows.start; v < rows.end; ++v) {
      activeRow(v, active);
      if (active.empty()) continue;
      cv::Vec3b* row = img.ptr<cv::Vec3b>(v);
      int* idRow = ids.ptr<int>(v - all.y);
      for (int u = all.x; u < all.x + all.width; ++u) {
        cv::Vec3d c;
        const int id = sample(active, u, u, v, c);
        idRow[u - all.x] = id;
        if (id) row[u] = cv::Vec3b(cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]), cv::saturate_cast<uchar>(c[2]));
      }
    }
  });
  // With sub = 1 no outline is re-sampled here; renderScene then smooths by scaling the large
  // picture down.
  if (sub <= 1) return;
  // Pass 2: outlines.
  cv::parallel_for_(cv::Range(all.y, all.y + all.height), [&](const cv::Range& rows) {
    std::vector<const Prim*> active;
    for (int v = rows.start; v < rows.end; ++v) {
      const int y = v - all.y;
      const int* idRow = ids.ptr<int>(y);
      // Clamped at the border of the region, where a pixel is compared with itself and so gives no
      // edge.
      const int* up = ids.ptr<int>(std::max(0, y - 1));
      const int* down = ids.ptr<int>(std::min(all.height - 1, y + 1));
      cv::Vec3b* row = img.ptr<cv::Vec3b>(v);
      const cv::Vec3b* bg = background.ptr<cv::Vec3b>(y);
      bool rowReady = false;
      for (int x = 0; x < all.width; ++x) {
        const int id = idRow[x];
        // Two primitives that touch have different ids, so joints within a dart are re-sampled
        // along with its outer outline.
        const bool edge = id != idRow[std::max(0, x - 1)] || id != idRow[std::min(all.width - 1, x + 1)] ||
                          id != up[x] || id != down[x];
        if (!edge) continue;
        if (!rowReady) {
          activeRow(v, active);
          rowReady = true;
        }
        const int u = x + all.x;
        cv::Vec3d acc(0, 0, 0);
        for (int sy = 0; sy < sub; ++sy) {
          for (int sx = 0; sx < sub; ++sx) {
            cv::Vec3d c(bg[x][0], bg[x][1], bg[x][2]);
            // With sub = 2 the offsets are -0.25 and +0.25 in both directions, even around the
            // pixel's centre. c already holds the background, which a miss leaves in place.
            sample(active, u, u + (sx + 0.5) / sub - 0.5, v + (sy + 0.5) / sub - 0.5, c);
            acc += c;
          }
        }
        acc /= static_cast<double>(sub * sub);
        row[u] = cv::Vec3b(cv::saturate_cast<uchar>(acc[0]), cv::saturate_cast<uchar>(acc[1]), cv::saturate_cast<uchar>(acc[2]));
      }
    }
  });
}

// Shadows the key light casts of the darts on the face: every piece is projected along the light
// onto the face plane, then softened by the penumbra.
void castDartShadows(cv::Mat& img, const RenderProjector& proj, const std::vector<Prim>& prims, const KeyLight& kl) {
  // Call it before traceObjects: it darkens the picture wherever the mask falls, and the darts
  // traced afterwards then cover the shadows behind them.
  if (!kl.on || prims.empty()) return;
  const cv::Vec3d L = keyDirection(kl);
  // Slides a point away from the light until z is 0. With light from above at 45 degrees, a point
  // 100 mm out lands 100 mm lower on the board. Points below the face stay where they are.
  auto onFace = [&](const cv::Vec3d& p) { return p - L * (std::max(0.0, p[2]) / L[2]); };
  // One mask for the pieces together. Where they overlap the value stays 255, so the face is not
  // darkened twice.
  cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U);
  double bullDepth = 0;
  proj(cv::Vec3d(0, 0, 0), &bullDepth);
  for (const Prim& p : prims) {
    if (p.type == PrimType::Frustum) {
      // Discs every 0.5 mm along the axis stand in for the outline of the piece. Their size
      // follows the taper and the distance from the camera.
      for (double s = 0; s <= p.len; s += 0.5) {
        const cv::Vec3d c = p.a + p.axis * s;
        if (c[2] < 0) continue;
        double depth = 0;
        const cv::Point2d q = proj(onFace(c), &depth);
        if (depth <= 1) continue;
        const double r = (p.r0 + (p.r1 - p.r0) * s / p.len) * proj.f / depth;
        cv::circle(mask, cv::Point(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y))),
                   std::max(1, static_cast<int>(std::lround(r))), 255, cv::FILLED, cv::LINE_8);
      }
    } else if (p.type == PrimType::Wing) {
      std::vector<cv::Point> poly;
      // Follows the wing's outer edge through 17 points and comes back along the axis, which
      // closes the polygon. The width formulas must match those in wingHit.
      const int n = 16;
      for (int i = 0; i <= n; ++i) {
        const double u = static_cast<double>(i) / n;
        double w = p.r0 + (p.r1 - p.r0) * std::sqrt(std::min(1.0, u / 0.55));
        if (p.shape == 1) w = p.r0 + (p.r1 - p.r0) * std::min(1.0, u / 0.85);
        if (p.shape == 2) w = p.r0 + (p.r1 - p.r0) * std::sin(kPi * (0.15 + 0.7 * u));
        const cv::Point2d q = proj(onFace(p.a + p.axis * (p.s0 + u * (p.s1 - p.s0)) + p.b * w));
        poly.emplace_back(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y)));
      }
      for (int i = n; i >= 0; --i) {
        const cv::Point2d q = proj(onFace(p.a + p.axis * (p.s0 + (p.s1 - p.s0) * i / n)));
        poly.emplace_back(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y)));
      }
      cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, 255, cv::LINE_8);
    }
  }
  // Penumbra of a light of finite size, as seen at the bull's distance.
  const double sigma = std::max(0.5, kl.softnessMm * proj.f / std::max(1.0, bullDepth));
  // With f = 2700 and the bull 400 mm away, 1 mm of softness is 6.75 pixels. The floor of 0.5
  // keeps sigma positive, which the blur needs when its kernel size is left at 0.
  cv::GaussianBlur(mask, mask, cv::Size(0, 0), sigma);
  cv::parallel_for_(cv::Range(0, img.rows), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      const uchar* m = mask.ptr<uchar>(v);
      cv::Vec3b* o = img.ptr<cv::Vec3b>(v);
      for (int u = 0; u < img.cols; ++u) {
        if (!m[u]) continue;
        // Under a full mask a share of 0.5 leaves half the light, the part that shade also leaves
        // to the ring lamps.
        const double f = 1.0 - kl.share * m[u] / 255.0;
        for (int k = 0; k < 3; ++k) o[u][k] = cv::saturate_cast<uchar>(o[u][k] * f);
      }
    }
  });
}

}  // namespace

// The cameras are fixed here and the lists get one slot per camera. No board is built yet;
// renderScene does that when a camera is first used.
Renderer::Renderer(const SceneConfig& config) : config_(config), cameras_(makeCameras(config)), impl_(new Impl) {
  impl_->base.resize(3);
  impl_->undistort.resize(3);
  impl_->gain.resize(3);
  impl_->smallBase.resize(3);
  impl_->lastDarts.resize(3);
  impl_->lastScene.resize(3);
  // A few noise fields; each frame takes one at a random offset, which is as good as fresh noise.
  cv::RNG rng(config_.seed * 2654435761ull + 99);
  for (int i = 0; i < 6; ++i) {
    // 64 pixels larger than the frame both ways, to make room for the offsets of 0 to 63 that
    // addNoise draws.
    cv::Mat f(config_.height + 64, config_.width + 64, CV_32FC3);
    rng.fill(f, cv::RNG::NORMAL, 0.0, config_.noiseSigma);
    cv::Mat n;
    // Rounds to whole grey levels once, so a frame later costs one integer addition.
    f.convertTo(n, CV_16SC3);
    impl_->noiseBank.push_back(n);
  }
}

Renderer::~Renderer() { delete impl_; }

// Uses the renderer's pinhole and then applies k1, while finish undoes k1 for the pixels of the
// picture. The two must stay inverse to each other or true pixels drift away from the image. The
// point has to lie in front of the camera; a bad index throws from at().
cv::Point2d Renderer::project(int cameraIndex, const cv::Point3d& boardMm) const {
  const CameraModel& cam = cameras_.at(static_cast<size_t>(cameraIndex));
  const cv::Vec3d c = cam.R * toWorld(config_, boardMm) + cam.t;
  const double x = c[0] / c[2], y = c[1] / c[2];
  // Works on normalised coordinates: 0.5 from the axis with k1 = -0.04 the factor is 1 - 0.04 *
  // 0.25 = 0.99, which pulls the point inwards.
  const double fac = 1.0 + cam.k1 * (x * x + y * y);
  return {cam.focalPx * x * fac + cam.principal.x, cam.focalPx * y * fac + cam.principal.y};
}

// The 360 points, one per degree, come from project, so distortion and board rotation are already
// in them.
cv::RotatedRect Renderer::ringEllipse(int cameraIndex, double radiusMm) const {
  std::vector<cv::Point2f> pts;
  for (int i = 0; i < 360; ++i) {
    const double a = deg2rad(i);
    const cv::Point2d p = project(cameraIndex, {radiusMm * std::sin(a), radiusMm * std::cos(a), 0.0});
    pts.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  return cv::fitEllipse(pts);
}

cv::Point2d Renderer::wirePoint(int cameraIndex, int wire, double radiusMm) const {
  // The angle is in board axes and project adds the turn of the mount. Wire 3 stands at 63
  // degrees, between 4 and 13.
  const double a = deg2rad(9.0 + 18.0 * wire);
  return project(cameraIndex, {radiusMm * std::sin(a), radiusMm * std::cos(a), 0.0});
}

double Renderer::depth(int cameraIndex, const cv::Point3d& boardMm) const {
  const CameraModel& cam = cameras_.at(static_cast<size_t>(cameraIndex));
  return (cam.R * toWorld(config_, boardMm) + cam.t)[2];
}

namespace {

// Draws what stays the same from frame to frame, S times larger than the frame: the warped face,
// then a ray per pixel for the things around and before it, then digits and spider, and last the
// occluders again. The result depends on the arguments alone, so the caller can cache it.
cv::Mat renderBase(const SceneConfig& cfg, const CameraModel& cam, const cv::Mat& face, const cv::Mat& numbers) {
  const BoardGeometry g;
  const int S = cfg.supersample;
  const RenderProjector proj = renderProjector(cam, S);
  const cv::Size size((cfg.width + 2 * kMargin) * S, (cfg.height + 2 * kMargin) * S);
  cv::Mat img(size, CV_8UC3);

  // Board face first: the surroundings are only traced where it does not cover them.
  const cv::Matx33d texToWorld = textureToWorld(cfg);
  cv::Mat faceWarped;
  // The two matrices lead from texture pixel to world to picture. Pixels outside the texture
  // become 0 in the four channels, and their zero alpha says that no face is there.
  cv::warpPerspective(face, faceWarped, cv::Mat(planeHomography(proj, 0.0) * texToWorld), size, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));

  // Wall, surround and the board's rim: ray against planes and cylinders.
  cv::Mat wallNoise(64, 64, CV_32F);
  cv::RNG rng(cfg.seed * 31 + 5);
  rng.fill(wallNoise, cv::RNG::NORMAL, 0.0, 1.0);
  cv::GaussianBlur(wallNoise, wallNoise, cv::Size(0, 0), 3.0);
  const Surroundings& room = cfg.room;
  // Things that can stand in front of the face: they are traced over the board too.
  const bool occluders = room.cabinet || room.emitter != Emitter::None;
  cv::Mat glow = occluders ? cv::Mat::zeros(size, CV_8U) : cv::Mat();
  // What stands in front of the face, laid over the wires drawn later.
  cv::Mat front = occluders ? cv::Mat::zeros(size, CV_8U) : cv::Mat();
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      cv::Vec3b* out = img.ptr<cv::Vec3b>(v);
      const cv::Vec4b* w = faceWarped.ptr<cv::Vec4b>(v);
      for (int u = 0; u < size.width; ++u) {
        const int alpha = w[u][3];
        // With nothing that could stand in front, a fully covered pixel needs no ray.
        if (alpha == 255 && !occluders) {
          out[u] = cv::Vec3b(w[u][0], w[u][1], w[u][2]);
          continue;
        }
        const cv::Vec3d d = proj.ray(u, v);
        const cv::Vec3d o = proj.centre;
        // Nearest distance so far. The helpers below accept a surface when its t is smaller and
        // then replace col and emitted, so the order of the calls matters just for ties.
        double best = std::numeric_limits<double>::max();
        cv::Vec3d col(0, 0, 0);
        bool emitted = false;
        auto cylinder = [&](double radius, double z0, double z1, const cv::Vec3d& colour) {
          const double a = d[0] * d[0] + d[1] * d[1];
          const double b = 2 * (o[0] * d[0] + o[1] * d[1]);
          const double c = o[0] * o[0] + o[1] * o[1] - radius * radius;
          const double disc = b * b - 4 * a * c;
          // c < 0 means that the camera stands within the cylinder's radius. The nominal middle
          // camera, 307 mm out, is inside the 355 mm surround and so gets no outer wall from it.
          if (a < 1e-12 || disc < 0 || c < 0) return;  // only seen from outside
          const double t = (-b - std::sqrt(disc)) / (2 * a);
          const cv::Vec3d x = o + t * d;
          if (t <= 0 || t >= best || x[2] < z0 || x[2] > z1) return;
          best = t;
          const cv::Vec3d n = normalize(cv::Vec3d(x[0], x[1], 0));
          const double lit = 0.35 + 0.65 * std::max(0.0, n.dot(normalize({0.3, 0.5, 1.0})));
          col = colour * lit * illumination(cfg, x[0], x[1]);
          emitted = false;
        };
        auto plane = [&](double z, double rMin, double rMax, const cv::Vec3d& colour, double grain) {
          if (std::abs(d[2]) < 1e-12) return;
          const double t = (z - o[2]) / d[2];
          if (t <= 0 || t >= best) return;
          const cv::Vec3d x = o + t * d;
          const double r = std::sqrt(x[0] * x[0] + x[1] * x[1]);
          if (r < rMin || r > rMax) return;
          best = t;
          // Reads the noise in cells of 40 mm, mirrored at the axes by abs and repeated after 64
          // cells.
          const int nx = static_cast<int>(std::abs(x[0]) / 40.0) % 64, ny = static_cast<int>(std::abs(x[1]) / 40.0) % 64;
          const double tex = 1.0 + grain * wallNoise.at<float>(ny, nx);
          // Light from the ring falls off away from the board.
          const double fall = rMax > 1e5 ? 0.55 + 0.45 * std::exp(-r * r / (700.0 * 700.0)) : 1.0;
          // The wall is recognised by its huge rMax. Its light drops from 1 at the centre to 0.72
          // at 700 mm, while fall stays 1 for the surround.
          col = colour * tex * fall * illumination(cfg, x[0], x[1]);
          emitted = false;
        };
        // A flat rectangle through `p0` spanned by unit vectors e1 (0..l1) and e2 (-l2/2..l2/2).
        auto panel = [&](const cv::Vec3d& p0, const cv::Vec3d& e1, double l1, const cv::Vec3d& e2, double l2,
                         const cv::Vec3d& front, const cv::Vec3d& back, double emit) {
          // The front is the side that e1 x e2 points to. Swapping the two spans, or negating one,
          // exchanges the colours and would turn a light source to face the other way.
          const cv::Vec3d n = e1.cross(e2);
          const double dn = d.dot(n);
          if (std::abs(dn) < 1e-12) return;
          const double t = (p0 - o).dot(n) / dn;
          if (t <= 0 || t >= best) return;
          const cv::Vec3d x = o + t * d;
          const double s1 = (x - p0).dot(e1), s2 = (x - p0).dot(e2);
          if (s1 < 0 || s1 > l1 || std::abs(s2) > l2 / 2) return;
          best = t;
          const bool seenFront = dn < 0;
          // A source shows its own level, whatever the scene's light. Above 1 the face saturates
          // to white, and the excess still strengthens the glare later.
          if (emit > 0 && seenFront) {
            col = cv::Vec3d::all(255.0 * emit);
            emitted = true;
            return;
          }
          const int nx = static_cast<int>(std::abs(x[0]) / 25.0) % 64, ny = static_cast<int>(std::abs(x[1] + x[2]) / 25.0) % 64;
          const double lit = 0.55 + 0.45 * std::abs(n.dot(normalize({0.2, -0.4, 1.0})));
          col = (seenFront ? front : back) * lit * (1.0 + 0.12 * wallNoise.at<float>(ny, nx)) *
                illumination(cfg, x[0], x[1]);
          emitted = false;
        };
        // Starting from the distance of the face rejects what lies behind it, so best changes just
        // for things in front.
        if (alpha == 255) best = -o[2] / d[2];  // the face itself
        cylinder(g.boardRadius, -g.boardThickness, 0.0, {24, 24, 25});
        if (room.surround) {
          plane(kSurroundZ, g.boardRadius, kSurroundRadius, {34, 35, 38}, 0.15);
          cylinder(kSurroundRadius, kWallZ, kSurroundZ, {28, 29, 31});
        }
        plane(kWallZ, 0, 1e9, room.wall, 0.25);
        if (room.cabinet) {
          const double W = room.cabinetWidth, H = room.cabinetHeight, D = room.cabinetDepth;
          const cv::Vec3d ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
          const cv::Vec3d wood = room.cabinetColour, inside = room.cabinetColour * 0.8;
          // Back, sides, top and bottom of the box, then the two open doors hinged at its front.
          panel({-W / 2, 0, kWallZ + 0.5}, ex, W, ey, H, inside, inside, 0);
          // The left and right walls use the same spans, so both normals point to -x: outwards on
          // the left, inwards on the right. Hence the swapped colours, and likewise for top and
          // bottom.
          panel({-W / 2, 0, kWallZ}, ez, D, ey, H, wood, inside, 0);
          panel({W / 2, 0, kWallZ}, ez, D, ey, H, inside, wood, 0);
          panel({0, H / 2, kWallZ}, ez, D, ex, W, wood, inside, 0);
          panel({0, -H / 2, kWallZ}, ez, D, ex, W, inside, wood, 0);
          const double th = deg2rad(room.doorAngleDeg);
          panel({W / 2, 0, kWallZ + D}, cv::Vec3d(-std::cos(th), 0, std::sin(th)), W / 2, ey, H, room.doorColour, wood, 0);
          // -ey mirrors the right door: it turns the normal so that doorColour lies on the inner
          // side here too.
          panel({-W / 2, 0, kWallZ + D}, cv::Vec3d(std::cos(th), 0, std::sin(th)), W / 2, -ey, H, room.doorColour,
                wood, 0);
        }
        switch (room.emitter) {
          case Emitter::None: break;
          case Emitter::LedRing: {
            // A ring of LEDs facing the bull; its housing is white plastic.
            const double R = room.ledRingRadius, z0 = room.ledRingZ - 10, z1 = room.ledRingZ + 10;
            const double a = d[0] * d[0] + d[1] * d[1];
            const double b = 2 * (o[0] * d[0] + o[1] * d[1]);
            // Both roots are needed, because a camera outside the ring can look over the near side
            // at the LEDs on the far side.
            for (double radius : {R, R + 14}) {
              const double c = o[0] * o[0] + o[1] * o[1] - radius * radius;
              const double disc = b * b - 4 * a * c;
              if (a < 1e-12 || disc < 0) continue;
              for (double t : {(-b - std::sqrt(disc)) / (2 * a), (-b + std::sqrt(disc)) / (2 * a)}) {
                const cv::Vec3d x = o + t * d;
                if (t <= 0 || t >= best || x[2] < z0 || x[2] > z1) continue;
                const cv::Vec3d n = normalize(cv::Vec3d(x[0], x[1], 0));
                best = t;
                const bool facesAxis = d.dot(n) > 0;  // seen from inside: the LED side
                if (radius == R && facesAxis) {
                  col = cv::Vec3d::all(255.0 * room.emitterLevel);
                  emitted = true;
                } else {
                  col = cv::Vec3d(200, 204, 208) * (0.5 + 0.3 * std::abs(n[1])) * illumination(cfg, x[0], x[1]);
                  emitted = false;
                }
                break;
              }
            }
            if (std::abs(d[2]) > 1e-12) {
              // The flat edge towards the thrower, which closes the gap between the two walls.
              const double t = (z1 - o[2]) / d[2];
              const cv::Vec3d x = o + t * d;
              const double r = std::hypot(x[0], x[1]);
              if (t > 0 && t < best && r >= R && r <= R + 14) {
                best = t;
                col = cv::Vec3d(215, 218, 222) * 0.8 * illumination(cfg, x[0], x[1]);
                emitted = false;
              }
            }
            break;
          }
          case Emitter::LedStrip: {
            // A strip along the top, its LEDs facing down, a little in front of the face.
            const double W = room.cabinet ? room.cabinetWidth - 40 : 600;
            // In the default cabinet the strip hangs at y = 368 and z = 47, 12 mm below the top;
            // without a cabinet at y = 330 and z = 60.
            const double y = room.cabinet ? room.cabinetHeight / 2 - 12 : 330;
            const double z = room.cabinet ? kWallZ + room.cabinetDepth - 30 : 60;
            // The spans give a normal along -y, so the bright side faces down. The second panel is
            // the 8 mm lip in front of it, facing the thrower.
            panel({0, y, z - 10}, cv::Vec3d(0, 0, 1), 20, cv::Vec3d(-1, 0, 0), W, {}, {}, room.emitterLevel);
            panel({0, y + 8, z + 10}, cv::Vec3d(0, -1, 0), 8, cv::Vec3d(1, 0, 0), W, {190, 190, 195}, {190, 190, 195}, 0);
            break;
          }
          case Emitter::Lamp: {
            // A lamp on an arm above the board: a dark shade with a bright opening facing the board.
            const cv::Vec3d c(0, 420, 230);
            const double r = 55;
            const cv::Vec3d oc = o - c;
            const double bb = oc.dot(d), cc = oc.dot(oc) - r * r, h = bb * bb - cc;
            if (h > 0) {
              const double t = -bb - std::sqrt(h);
              if (t > 0 && t < best) {
                best = t;
                const cv::Vec3d n = normalize(o + t * d - c);
                const cv::Vec3d toBoard = normalize(cv::Vec3d(0, -420, -230));
                // The opening is the part of the sphere within about 57 degrees of the direction
                // to the bull.
                if (n.dot(toBoard) > 0.55) {
                  col = cv::Vec3d::all(255.0 * room.emitterLevel);
                  emitted = true;
                } else {
                  col = cv::Vec3d(60, 62, 66) * (0.4 + 0.6 * std::max(0.0, n.dot(normalize({0.2, 0.6, 1.0}))));
                  emitted = false;
                }
              }
            }
            break;
          }
        }
        // The 1e-9 absorbs rounding when best is still the distance of the face itself.
        if (alpha == 255 && best >= -o[2] / d[2] - 1e-9) {
          out[u] = cv::Vec3b(w[u][0], w[u][1], w[u][2]);  // nothing in front of the face
          continue;
        }
        if (emitted) glow.at<uchar>(v, u) = 255;
        // A surface nearer than the face plane replaces the face. Otherwise keep is 1, and on the
        // rim the soft edge mixes with what lies behind.
        const double keep = best < -o[2] / d[2] - 1e-9 ? 0.0 : 1.0;  // an occluder hides the face
        if (occluders && keep == 0.0 && d[2] < 0) front.at<uchar>(v, u) = 255;
        // The face texture is premultiplied by its alpha, so its soft edge blends cleanly.
        for (int k = 0; k < 3; ++k)
          out[u][k] = cv::saturate_cast<uchar>(col[k] * (255 - alpha * keep) / 255.0 + w[u][k] * keep);
      }
    }
  });
  // Taken before digits and wires are drawn, which would otherwise run across a door or lamp.
  // overlayFront puts these pixels back.
  const cv::Mat frontPixels = occluders ? img.clone() : cv::Mat();
  auto overlayFront = [&] {
    if (!occluders) return;
    frontPixels.copyTo(img, front);
    if (cv::countNonZero(glow) == 0) return;
    // Glare: a bright source blooms over its surroundings in the lens.
    cv::Mat halo;
    // At level 1 the mask becomes 0.35, and stronger sources are capped at 1. The blur scales with
    // S, so the glow has a sigma of 7 frame pixels at whatever supersampling.
    glow.convertTo(halo, CV_32F, std::min(1.0, 0.35 * room.emitterLevel) / 255.0);
    cv::GaussianBlur(halo, halo, cv::Size(0, 0), 7.0 * S);
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
      for (int v = rows.start; v < rows.end; ++v) {
        const float* h = halo.ptr<float>(v);
        cv::Vec3b* o = img.ptr<cv::Vec3b>(v);
        for (int u = 0; u < size.width; ++u)
          for (int k = 0; k < 3; ++k) o[u][k] = cv::saturate_cast<uchar>(o[u][k] + 255.0 * h[u]);
      }
    });
  };

  const double light = cfg.lighting;
  // Occluders and glare still have to be applied when there are no wires.
  if (!cfg.wires) {
    overlayFront();
    return img;
  }
  const double wireLight = light * cfg.board.wireShade;
  // Wire numbers and their ring: a raised wire, its sides stacked from the face up to the top.
  {
    const double top = g.numberStandoff;
    const int layers = 5;
    for (int l = 1; l <= layers; ++l) {
      // Five copies at 0.5 to 2.5 mm, lowest first. An oblique camera sees them slightly
      // displaced, which reads as the side of the wire. The default greys climb from 120 to 195
      // and the top layer gets 232.
      const double z = top * l / layers;
      cv::Mat warped;
      const cv::Matx33d H = planeHomography(proj, z) * texToWorld;
      cv::warpPerspective(numbers, warped, cv::Mat(H), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
      const double shadeLevel = (l == layers ? 232.0 : 95.0 + 25.0 * l) * (cfg.board.numberShade / 232.0);
      blendLayer(img, warped, cv::Vec3d::all(std::min(255.0, shadeLevel * light)));
    }
  }

  // Spider: ring wires on the band edges and twenty radial wires, a round wire lying on the face.
  {
    const cv::Matx33d rb = boardToWorld(cfg.boardRotationDeg);
    const double rad = g.wireDiameter / 2;
    cv::Mat shadow = cv::Mat::zeros(size, CV_8U);
    std::vector<std::vector<cv::Vec3d>> lines;
    for (double r : {g.bullRadius, g.outerBullRadius, g.trebleInner, g.trebleOuter, g.doubleInner, g.doubleOuter}) {
      std::vector<cv::Vec3d> line;
      // The outer double ring gets 425 pieces of about 2.5 mm, and the small bull keeps 48 so that
      // it looks round. The loop runs to n inclusive, which repeats the first point and closes the
      // ring.
      const int n = std::max(48, static_cast<int>(r * 2.5));
      for (int i = 0; i <= n; ++i) {
        const double a = 2 * kPi * i / n;
        // The centre line lies one wire radius up, so the wire rests on the face.
        line.push_back(rb * cv::Vec3d(r * std::sin(a), r * std::cos(a), rad));
      }
      lines.push_back(line);
    }
    std::vector<std::vector<cv::Vec3d>> blades;
    std::vector<std::vector<double>> bladeHeights;
    for (int k = 0; k < 20; ++k) {
      const double a = deg2rad(9.0 + 18.0 * k);
      std::vector<cv::Vec3d> line;
      std::vector<double> heights;
      const double r0 = g.outerBullRadius, r1 = g.doubleOuter + g.radialWireOvershoot;
      for (int i = 0; i <= 24; ++i) {
        const double r = r0 + (r1 - r0) * i / 24.0;
        // Past the double ring the blade tapers down into the face.
        const double h = r > g.doubleOuter
                             ? g.radialWireHeight * (1.0 - 0.8 * (r - g.doubleOuter) / g.radialWireOvershoot)
                             : g.radialWireHeight;
        // The height in h falls from 2 mm at the double ring to 2 * (1 - 0.8) = 0.4 mm at the end
        // of the blade, 177 mm out.
        line.push_back(rb * cv::Vec3d(r * std::sin(a), r * std::cos(a), 0.0));
        heights.push_back(h);
      }
      blades.push_back(line);
      bladeHeights.push_back(heights);
    }
    // Shadows first (on the face), then the wires on top.
    for (const auto& line : lines) drawWire(shadow, true, proj, line, rad, light);
    for (size_t k = 0; k < blades.size(); ++k)
      drawBlade(shadow, true, proj, blades[k], bladeHeights[k], g.radialWireThickness, light);
    // The shadows share one mask, so they do not add up where wires cross.
    cv::GaussianBlur(shadow, shadow, cv::Size(0, 0), 0.8 * S);
    cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
      for (int v = rows.start; v < rows.end; ++v) {
        const uchar* s = shadow.ptr<uchar>(v);
        cv::Vec3b* o = img.ptr<cv::Vec3b>(v);
        for (int u = 0; u < size.width; ++u) {
          if (!s[u]) continue;
          // The ring light comes from all round, so the wire shadows stay faint.
          const double f = 1.0 - 0.22 * s[u] / 255.0;
          for (int k = 0; k < 3; ++k) o[u][k] = cv::saturate_cast<uchar>(o[u][k] * f);
        }
      }
    });
    // Rings first, then blades, so the radial wires lie over the rings where they cross.
    for (const auto& line : lines) drawWire(img, false, proj, line, rad, wireLight);
    for (size_t k = 0; k < blades.size(); ++k)
      drawBlade(img, false, proj, blades[k], bladeHeights[k], g.radialWireThickness, wireLight);
  }
  overlayFront();
  return img;
}

}  // namespace

// shake goes to finish alone, so the scene cached by renderScene serves shaken and still frames
// alike.
cv::Mat Renderer::renderClean(int cameraIndex, const std::vector<Dart>& darts, const Hand& hand, cv::Vec3d shake) {
  return finish(cameraIndex, renderScene(cameraIndex, darts, hand), shake);
}

// Takes one of four routes: a hand is traced afresh at frame scale; an empty board is a copy of
// the cached one; the same darts as last time give a copy of that picture; other darts are traced
// on the large board and scaled down.
cv::Mat Renderer::renderScene(int cameraIndex, const std::vector<Dart>& darts, const Hand& hand) {
  const size_t ci = static_cast<size_t>(cameraIndex);
  const CameraModel& cam = cameras_.at(ci);
  const int S = config_.supersample;
  // The camera whose turn comes first builds this for the three of them. This shared write is why
  // first renders must not run at the same time.
  if (impl_->faceTexture.empty()) buildTextures(config_, BoardGeometry{}, impl_->faceTexture, impl_->numberMask);
  if (impl_->base[ci].empty()) impl_->base[ci] = renderBase(config_, cam, impl_->faceTexture, impl_->numberMask);

  const cv::Size smallSize(config_.width + 2 * kMargin, config_.height + 2 * kMargin);
  // Averages S x S blocks, the same reduction that dart frames get, so the board looks alike on
  // the different routes.
  if (impl_->smallBase[ci].empty()) cv::resize(impl_->base[ci], impl_->smallBase[ci], smallSize, 0, 0, cv::INTER_AREA);
  cv::Mat small;
  if (hand.present) {
    // Hand frames are traced at frame scale (outlines 2 x 2); the darts still in the board are
    // traced with the hand so that they hide each other correctly.
    small = impl_->smallBase[ci].clone();
    std::vector<Prim> prims;
    addHand(hand, prims);
    // Kept apart from the hand because castDartShadows is meant for the darts alone; the hand
    // casts no shadow. Both lists are joined afterwards for the trace.
    std::vector<Prim> dartPrims;
    for (const Dart& d : darts) addDart(config_, d, dartPrims);
    castDartShadows(small, renderProjector(cam, 1), dartPrims, config_.keyLight);
    prims.insert(prims.end(), dartPrims.begin(), dartPrims.end());
    traceObjects(small, renderProjector(cam, 1), prims, 2, config_.lighting, config_.keyLight);
    return small;
  }
  // Copies of a cv::Mat share their pixels. Without clone a caller that draws on the result would
  // damage the cache.
  if (darts.empty()) return impl_->smallBase[ci].clone();
  if (!impl_->lastScene[ci].empty() && sameDarts(darts, impl_->lastDarts[ci])) return impl_->lastScene[ci].clone();
  std::vector<Prim> dartPrims;
  for (const Dart& d : darts) addDart(config_, d, dartPrims);
  cv::Mat hi = impl_->base[ci].clone();
  castDartShadows(hi, renderProjector(cam, S), dartPrims, config_.keyLight);
  // One ray per large pixel is enough here, as the area average below smooths the outlines.
  traceObjects(hi, renderProjector(cam, S), dartPrims, 1, config_.lighting, config_.keyLight);
  cv::resize(hi, small, smallSize, 0, 0, cv::INTER_AREA);
  impl_->lastDarts[ci] = darts;
  // Cloned because small itself goes to the caller, who may change it.
  impl_->lastScene[ci] = small.clone();
  return small;
}

// Works backwards from the output, so no holes appear: for each pixel it takes the direction seen
// through the lens, undoes the shake and looks that direction up in the pinhole scene. Though
// const, it fills two caches through impl_ on a camera's first use.
cv::Mat Renderer::finish(int cameraIndex, const cv::Mat& small, cv::Vec3d shake) const {
  const size_t ci = static_cast<size_t>(cameraIndex);
  const CameraModel& cam = cameras_.at(ci);
  const int W = config_.width, H = config_.height;
  // Undistorted normalised coordinates of every output pixel (fixed-point inversion of k1).
  if (impl_->undistort[ci].empty()) {
    cv::Mat m(H, W, CV_32FC2);
    for (int v = 0; v < H; ++v) {
      for (int u = 0; u < W; ++u) {
        const double xd = (u - cam.principal.x) / cam.focalPx, yd = (v - cam.principal.y) / cam.focalPx;
        double x = xd, y = yd;
        // Divides by the factor at the latest estimate until both agree. With k1 = -0.04 and xd =
        // 0.5, y = 0, the values run 0.50505, 0.50515, 0.50516, so 20 rounds leave no visible
        // error.
        for (int it = 0; it < 20; ++it) {
          const double fac = 1.0 + cam.k1 * (x * x + y * y);
          x = xd / fac;
          y = yd / fac;
        }
        m.at<cv::Vec2f>(v, u) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
      }
    }
    impl_->undistort[ci] = m;
    // Exposure, white balance and vignetting.
    cv::Mat g(H, W, CV_32FC3);
    // Squared distance from the centre to a corner, so r2 is 1 in the corners and the gain there
    // falls to 0.78 of its central value.
    const double rc2 = (W / 2.0) * (W / 2.0) + (H / 2.0) * (H / 2.0);
    for (int v = 0; v < H; ++v) {
      for (int u = 0; u < W; ++u) {
        const double r2 = ((u - W / 2.0) * (u - W / 2.0) + (v - H / 2.0) * (v - H / 2.0)) / rc2;
        const double vig = 1.0 - 0.22 * r2;
        cv::Vec3f gg;
        for (int k = 0; k < 3; ++k) gg[k] = static_cast<float>(cam.exposure * cam.whiteBalance[k] * vig);
        g.at<cv::Vec3f>(v, u) = gg;
      }
    }
    // gain has no test of its own; it is built whenever undistort is, so the two assignments
    // belong together.
    impl_->gain[ci] = g;
  }
  cv::Matx33d Rs = cv::Matx33d::eye();
  // Rodrigues reads shake as an axis whose length is the angle. At zero Rs stays the identity, and
  // the loop skips the turn per pixel.
  if (cv::norm(shake) > 0) cv::Rodrigues(cv::Vec3d(shake), Rs);
  const cv::Matx33d Rinv = Rs.t();
  cv::Mat mapx(H, W, CV_32F), mapy(H, W, CV_32F);
  const bool still = cv::norm(shake) == 0;
  cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      const cv::Vec2f* un = impl_->undistort[ci].ptr<cv::Vec2f>(v);
      float* mx = mapx.ptr<float>(v);
      float* my = mapy.ptr<float>(v);
      for (int u = 0; u < W; ++u) {
        double x = un[u][0], y = un[u][1];
        if (!still) {
          const cv::Vec3d o = Rinv * cv::Vec3d(x, y, 1.0);
          x = o[0] / o[2];
          y = o[1] / o[2];
        }
        // kMargin turns a frame pixel into a scene pixel. Shake and barrel distortion both reach
        // past the frame; beyond the margin the border pixels are repeated.
        mx[u] = static_cast<float>(cam.focalPx * x + cam.principal.x + kMargin);
        my[u] = static_cast<float>(cam.focalPx * y + cam.principal.y + kMargin);
      }
    }
  });
  cv::Mat out;
  cv::remap(small, out, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat f;
  // Gain and blur work in floating point, so a bright pixel with a gain above 1 is not cut off
  // before it is blurred. Rounding and clipping to 0..255 follow in the last conversion.
  out.convertTo(f, CV_32FC3);
  cv::multiply(f, impl_->gain[ci], f);
  if (config_.blurSigma > 0) cv::GaussianBlur(f, f, cv::Size(0, 0), config_.blurSigma);
  f.convertTo(out, CV_8UC3);
  return out;
}

// The seed alone picks field and offset, so a frame's noise can be repeated. clean must not be
// larger than the frame size of the config, or the rectangle could leave the noise field.
cv::Mat Renderer::addNoise(const cv::Mat& clean, uint64_t noiseSeed) const {
  std::mt19937_64 rng(noiseSeed * 0x9E3779B97F4A7C15ull + 5);
  const cv::Mat& bank = impl_->noiseBank[rng() % impl_->noiseBank.size()];
  const int dx = static_cast<int>(rng() % 64), dy = static_cast<int>(rng() % 64);
  const cv::Mat noise = bank(cv::Rect(dx, dy, clean.cols, clean.rows));
  cv::Mat out;
  // Adds signed 16-bit noise to 8-bit pixels with saturation: 254 + 4 becomes 255 and does not
  // wrap round.
  cv::add(clean, noise, out, cv::noArray(), CV_8UC3);
  return out;
}

cv::Mat Renderer::render(int cameraIndex, const std::vector<Dart>& darts, const Hand& hand, uint64_t noiseSeed) {
  return addNoise(renderClean(cameraIndex, darts, hand), noiseSeed);
}

// The scene's seed also serves as noise seed, so equal arguments give equal pictures.
cv::Mat renderView(const SceneConfig& config, int cameraIndex, const std::vector<Dart>& darts, const Hand& hand) {
  Renderer r(config);
  return r.render(cameraIndex, darts, hand, config.seed);
}

// Sets up a renderer with its noise fields for one point, but no board is drawn, as project needs
// the camera alone. For many points keep a Renderer and call project.
cv::Point2d projectBoardPoint(const SceneConfig& config, int cameraIndex, const cv::Point3d& boardMm) {
  Renderer r(config);
  return r.project(cameraIndex, boardMm);
}

}  // namespace board_sim
