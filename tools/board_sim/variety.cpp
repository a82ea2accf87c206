// Varied scenes: everything that differs between real rigs, boards, darts and rooms, drawn from
// one seed. The ranges are those of boards, webcams and rooms as they come; none is chosen to
// make a scene easy or hard for any stage that reads the pictures.
#include "board_sim.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace board_sim {
namespace {

// BGR of a hue (degrees), saturation (0..1) and value (0..255).
cv::Vec3d hsv(double hueDeg, double sat, double val) {
  const double h = std::fmod(std::fmod(hueDeg, 360.0) + 360.0, 360.0) / 60.0;
  const double c = val * sat, x = c * (1 - std::abs(std::fmod(h, 2.0) - 1)), m = val - c;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0: r = c, g = x; break;
    case 1: r = x, g = c; break;
    case 2: g = c, b = x; break;
    case 3: g = x, b = c; break;
    case 4: r = x, b = c; break;
    default: r = c, b = x; break;
  }
  return {b + m, g + m, r + m};
}

struct Draw {
  std::mt19937_64 rng;
  double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  int pick(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return uni(0, 1) < p; }
  // Log-uniform: factors such as exposure spread evenly in stops.
  double logUni(double a, double b) { return std::exp(uni(std::log(a), std::log(b))); }
};

BoardDesign drawBoard(Draw& d) {
  BoardDesign b;
  // Ring colours from very dark (worn boards in dim rooms, value 20..60) through ordinary to
  // bright, and from saturated to pale and washed out.
  const int shade = d.pick(3);
  const double value = shade == 0 ? d.uni(20, 60) : shade == 1 ? d.uni(60, 170) : d.uni(170, 250);
  const double sat = d.chance(0.35) ? d.uni(0.25, 0.5) : d.uni(0.6, 1.0);
  b.red = hsv(d.uni(-10, 8), sat, value);
  b.green = hsv(d.uni(95, 165), sat * d.uni(0.85, 1.0), std::min(255.0, value * d.uni(0.75, 1.1)));
  b.black = hsv(d.uni(0, 360), d.uni(0, 0.25), d.uni(15, 65));
  b.cream = hsv(d.uni(30, 55), d.uni(0.04, 0.3), d.uni(150, 250));
  b.outer = b.black * d.uni(0.7, 1.0);
  b.sisal = d.uni(0.5, 1.6);
  b.lettering = d.pick(3);
  b.numberShade = d.uni(160, 240);
  b.wireShade = d.uni(0.65, 1.1);
  b.prints.clear();
  if (d.chance(0.5)) b.prints.push_back(RingPrint{"PRO SISAL", -38.0, 214.0, 0.0, {45, 40, 190}, false});
  static const char* kWords[] = {"CHAMPION", "TOURNAMENT", "OFFICIAL", "BLADE", "BRISTLE", "REGULATION",
                                 "MATCH PLAY", "PRO", "CLUB", "EXPERT"};
  const cv::Vec3d inks[] = {{235, 235, 235}, {45, 40, 190}, {40, 200, 230}, {180, 180, 185}, {60, 150, 40}};
  const int words = d.pick(4);
  for (int i = 0; i < words; ++i) {
    RingPrint p;
    p.text = kWords[d.pick(10)];
    p.ink = inks[d.pick(5)];
    if (d.chance(0.4)) {
      // Small words in the number ring itself, between two digits.
      p.angleDeg = 9.0 + 18.0 * d.pick(20);
      p.radiusMm = 187.0;
      p.heightMm = d.uni(4.0, 5.5);
    } else {
      p.angleDeg = d.uni(0, 360);
      p.radiusMm = d.uni(207, 217);
      p.heightMm = d.uni(6, 10);
    }
    b.prints.push_back(p);
  }
  if (d.chance(0.4)) {
    RingPrint logo;
    logo.text = d.chance(0.5) ? "XR" : "M";
    logo.emblem = true;
    logo.angleDeg = d.uni(0, 360);
    logo.radiusMm = 213;
    logo.heightMm = d.uni(5, 7);
    logo.ink = inks[d.pick(5)];
    b.prints.push_back(logo);
  }
  return b;
}

Surroundings drawRoom(Draw& d) {
  Surroundings r;
  r.wall = hsv(d.uni(0, 360), d.uni(0, 0.25), d.uni(60, 230));
  r.surround = d.chance(0.6);
  r.cabinet = d.chance(0.5);
  r.cabinetWidth = d.uni(620, 760);
  r.cabinetHeight = d.uni(700, 820);
  r.cabinetDepth = d.uni(90, 140);
  r.doorAngleDeg = d.uni(120, 178);
  r.cabinetColour = d.chance(0.7) ? hsv(d.uni(18, 35), d.uni(0.4, 0.7), d.uni(60, 160)) : hsv(0, 0, d.uni(25, 45));
  r.doorColour = d.chance(0.6) ? hsv(d.uni(0, 360), d.uni(0, 0.15), d.uni(25, 45)) : r.cabinetColour * 0.9;
  const double e = d.uni(0, 1);
  r.emitter = e < 0.25 ? Emitter::None : e < 0.55 ? Emitter::LedRing : e < 0.8 ? Emitter::LedStrip : Emitter::Lamp;
  r.emitterLevel = d.uni(1.0, 3.5);
  r.ledRingRadius = d.uni(250, 300);
  r.ledRingZ = d.uni(30, 70);
  return r;
}

DartDesign drawDarts(Draw& d) {
  DartDesign s;
  s.pointLength = d.uni(18, 28);
  s.barrelLength = d.uni(40, 55);
  s.barrelRadius = d.uni(2.8, 4.2);
  s.barrelNoseRadius = s.barrelRadius - d.uni(0.05, 0.6);
  s.torpedo = d.chance(0.3);
  s.shaftLength = d.uni(28, 48);
  s.flightLength = d.uni(32, 40);
  s.flightWidth = d.chance(0.35) ? d.uni(10, 12.5) : d.uni(15, 19);
  s.flightShape = d.pick(3);
  s.ownColours = true;
  // Dark and bright flights alike; barrels from black-coated to polished tungsten.
  const double hue = d.uni(0, 360);
  s.flight = hsv(hue, d.uni(0.5, 1.0), d.chance(0.4) ? d.uni(20, 60) : d.uni(150, 250));
  s.accent = d.chance(0.5) ? hsv(hue + 180, d.uni(0.3, 1.0), d.uni(120, 250)) : hsv(0, 0, d.uni(10, 240));
  s.barrel = d.chance(0.2) ? hsv(0, 0, d.uni(35, 60)) : hsv(d.uni(180, 240), d.uni(0, 0.06), d.uni(100, 190));
  s.shaft = d.chance(0.5) ? hsv(0, 0, d.uni(15, 60)) : hsv(d.uni(0, 360), d.uni(0, 0.8), d.uni(120, 240));
  return s;
}

}  // namespace

void makeVariedScene(uint64_t seed, SceneConfig& cfg, SequenceOptions& opt) {
  Draw d{std::mt19937_64(seed * 0xD1B54A32D192ED03ull + 77)};
  cfg.seed = seed;
  cfg.board = drawBoard(d);
  cfg.room = drawRoom(d);
  cfg.lighting = d.uni(0.85, 1.15);
  cfg.lightingGradient = d.uni(0.05, 0.35);
  cfg.noiseSigma = d.uni(1.0, 3.0);
  cfg.blurSigma = d.uni(0.6, 1.3);
  cfg.boardRotationDeg = d.uni(-3, 3);

  // Exposure from dark to glaring (in stops), white balance from warm to cold.
  const double exposure = d.logUni(0.45, 1.9);
  const double warmth = d.uni(-1, 1);
  const cv::Vec3d wb(1.0 - 0.2 * warmth, 1.0 + d.uni(-0.04, 0.04), 1.0 + 0.2 * warmth);

  // Three cameras round the board: the rig turned as a whole, each camera further off its place;
  // from 20 degrees above the face to steep, the board from a third of the picture to nearly all.
  const double rigTurn = d.uni(-20, 20);
  const double nominal[3] = {324.0, 90.0, 216.0};
  cfg.placements.clear();
  for (int c = 0; c < 3; ++c) {
    CameraPlacement p;
    p.azimuthDeg = nominal[c] + rigTurn + d.uni(-15, 15);
    p.elevationDeg = d.uni(20, 70);
    p.rollDeg = d.uni(-4, 4);
    p.boardHeightFraction = d.uni(0.35, 0.95);
    p.hfovDeg = d.uni(60, 88);
    p.k1 = d.uni(-0.12, -0.01);
    p.exposure = exposure * d.uni(0.92, 1.08);
    p.whiteBalance = wb.mul(cv::Vec3d(d.uni(0.97, 1.03), 1.0, d.uni(0.97, 1.03)));
    cfg.placements.push_back(p);
  }

  // Whoever fits the cameras makes sure they see the whole board: where the cabinet, its doors
  // or a lamp stand in the way, the doors open further, the ring sits lower and wider, or the lamp
  // gives way to a strip.
  for (int tries = 0; tries < 40; ++tries) {
    bool hidden = false;
    for (const CameraModel& cam : makeCameras(cfg)) hidden = hidden || doublesHidden(cfg, cam);
    if (!hidden) break;
    Surroundings& r = cfg.room;
    r.doorAngleDeg = std::min(178.0, r.doorAngleDeg + 8.0);
    r.cabinetDepth = std::max(45.0, r.cabinetDepth * 0.9);
    r.ledRingZ = std::max(12.0, r.ledRingZ * 0.85);
    r.ledRingRadius = std::min(340.0, r.ledRingRadius + 6.0);
    if (r.emitter == Emitter::Lamp && tries > 5) r.emitter = Emitter::LedStrip;
    if (tries == 39) {
      r.cabinet = false;
      if (r.emitter == Emitter::LedRing) r.emitter = Emitter::None;
    }
  }

  cfg.keyLight.on = true;
  cfg.keyLight.azimuthDeg = d.uni(0, 360);
  cfg.keyLight.elevationDeg = d.uni(20, 70);
  cfg.keyLight.share = d.uni(0.3, 0.75);
  cfg.keyLight.softnessMm = d.uni(0.4, 3.0);

  opt.variedThrows = true;
  opt.maxLeanDeg = 35.0;
  opt.dartSets = {drawDarts(d), drawDarts(d)};
  opt.rounds = 4;
  opt.emptyStart = 30.0;  // room to start the service and calibrate, as in the independent scenes
  opt.throwInterval = d.uni(3.5, 6.0);
  opt.sweepDelay = d.uni(3.5, 5.0);
  opt.sweepDuration = d.uni(1.5, 2.2);
  opt.emptyEnd = d.uni(4.0, 6.0);
  opt.shakeScale = d.chance(0.5) ? 0.0 : d.uni(0.3, 1.5);
  opt.lightDrift = d.uni(0.01, 0.05);
  opt.colourDrift = d.uni(0.0, 0.02);
  opt.flicker = d.chance(0.4) ? 0.0 : d.uni(0.01, 0.02);
  opt.autoExposure = d.chance(0.6);
  opt.personShadows = d.pick(3);
  opt.codec = "h264";
  opt.bitrateKbps = static_cast<int>(d.uni(1500, 4000));
}

}  // namespace board_sim
