#include "board_sim.h"

#include <cmath>

namespace board_sim {

const std::array<int, 20> kSectorNumbers = {20, 1, 18, 4, 13, 6, 10, 15, 2, 17,
                                            3, 19, 7, 16, 8, 11, 14, 9, 12, 5};

std::string scoreAt(cv::Point2d p, const BoardGeometry& g) {
  const double r = std::hypot(p.x, p.y);
  if (r <= g.bullRadius) return "BULL";
  if (r <= g.outerBullRadius) return "OUTER";
  if (r > g.doubleOuter) return "MISS";
  std::string ring = "S";
  if (r > g.doubleInner) {
    ring = "D";
  } else if (r > g.trebleInner && r <= g.trebleOuter) {
    ring = "T";
  }
  // Clock angle: 0 straight up, growing clockwise as the numbers do.
  double phi = std::atan2(p.x, p.y) * 180.0 / M_PI;
  if (phi < 0) phi += 360.0;
  const double pos = (phi + 9.0) / 18.0;
  int k = static_cast<int>(std::floor(pos));
  int index = k % 20;
  // On a wire the sector it closes wins, except on the wire where 20 begins.
  if (pos == static_cast<double>(k) && index != 0) index = (k - 1) % 20;
  return ring + std::to_string(kSectorNumbers[static_cast<size_t>(index)]);
}

}  // namespace board_sim
