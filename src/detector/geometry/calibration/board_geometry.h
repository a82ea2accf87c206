#pragma once

// The one home of the board: regulation geometry, the score of a board point, and the map
// between board millimetres and the pixels of one calibrated camera.
//
// Board millimetres: origin at the bull centre, x to the right, y towards 20 (up on a board
// hanging straight), as a player facing the board sees it.

#include <array>
#include <string>

#include <opencv2/core.hpp>

struct DartboardCalibration;

namespace board_geometry {

// Regulation steel-tip board: outer edge of each band, millimetres from the bull centre.
constexpr double kInnerBullMm = 6.35;    // bull's-eye (50)
constexpr double kOuterBullMm = 15.9;    // outer bull (25)
constexpr double kTrebleInnerMm = 99.0;
constexpr double kTrebleOuterMm = 107.0;
constexpr double kDoubleInnerMm = 162.0;
constexpr double kDoubleOuterMm = 170.0;  // edge of the scoring area

// The six ring edges from the centre out, as the calibration record holds them.
constexpr std::array<double, 6> kRingEdgesMm = {kInnerBullMm,   kOuterBullMm,   kTrebleInnerMm,
                                                kTrebleOuterMm, kDoubleInnerMm, kDoubleOuterMm};

// Sector values clockwise from 20, which is centred straight up.
constexpr std::array<int, 20> kSectorOrder = {20, 1, 18, 4, 13, 6, 10, 15, 2, 17, 3, 19, 7, 16, 8, 11, 14, 9, 12, 5};
constexpr double kSectorDeg = 18.0;

// Board angle (degrees anticlockwise from +x) of wire k, counted clockwise from the wire where
// segment 20 begins (k = 0 at 99 degrees, k = 1 at 81 degrees between 20 and 1, ...).
constexpr double wireAngleDeg(int k) { return 90.0 + 0.5 * kSectorDeg - kSectorDeg * k; }

// Score text of a board point: "BULL", "OUTER", "MISS", or "S", "D", "T" and the sector value.
// Edges count as the inner band's (a point on the outer double edge is a double); a point on a
// wire scores the sector that the wire closes going clockwise, except on the wire where 20
// begins, which scores 20.
std::string scoreAt(const cv::Point2f& boardMm);

// Whether a pixel lies inside or on the ellipse inscribed in the rotated rectangle (single
// precision); a zero-sized (absent) ellipse contains nothing.
bool insideEllipse(const cv::Point2f& point, const cv::RotatedRect& ellipse);

// Score text of a tip at a pixel of the camera the record belongs to, decided on the pixel
// itself: the record's ring ellipses give the ring, its wires and segment-20 wire the sector,
// with the same edge rules as scoreAt. "MISS" without doubles or wires; without segment 20 only
// the bulls score. Away from the edges it agrees with scoreAt(BoardPlane(record).toBoard(px)).
std::string scoreAtPixel(const cv::Point2f& px, const DartboardCalibration& calibration);

// The board plane as one fitted ring ellipse and the image of the board centre show it: the
// projective map that takes that ring to a circle and the centre to its middle, so board angles
// and radii come out exactly as far as the ellipse is exact. Radii are in ring radii; angles in
// degrees, increasing clockwise on screen, from an axis of the ellipse (not oriented to 20).
// A lens's radial bend about `centre`, the first term of every lens's distortion: a point at radius
// r from it (normalised by `focal`, pixels) is imaged at r (1 + k r^2). k = 0: no bend.
struct RadialBend {
    double k = 0.0;
    cv::Point2d centre{0, 0};
    double focal = 1.0;

    // A lens-free pixel as the lens images it, and back (six fixed-point steps: exact to well
    // under a thousandth of a pixel for the bends of webcam lenses).
    cv::Point2d bent(const cv::Point2d& p) const;
    cv::Point2d unbent(const cv::Point2d& p) const;
};

struct RingProjection {
    bool valid = false;
    cv::Point2d centre;         // ellipse centre
    double cosT = 1, sinT = 0;  // ellipse axis direction
    double a = 1, b = 1;        // semi-axes
    cv::Matx33d toRectified;    // board (1, x, y) -> rectified disc
    cv::Matx33d toBoard;        // the inverse
    // A lens's radial bend after the map (none by default).
    RadialBend lens;

    static RingProjection fromEllipse(const cv::RotatedRect& ring, const cv::Point2d& boardCentre);
    // The same through a lens: `ring` and `boardCentre` as the picture would show them without
    // the bend k about `bendCentre` (focal length `focal`, pixels).
    static RingProjection throughLens(const cv::RotatedRect& unbentRing, const cv::Point2d& unbentCentre, double k,
                                      const cv::Point2d& bendCentre, double focal);
    cv::Point2d imagePoint(double angleDeg, double radius) const;
    // Angle (degrees, [0, 360)) and radius of an image point.
    void boardPolar(const cv::Point2d& p, double& angleDeg, double& radius) const;
};

// Board millimetres <-> image pixels of one calibrated camera, sub-pixel. Built once from the
// record's fitted rings (each ring edge maps to its regulation radius along every direction),
// its twenty wires (each wire maps to its regulation angle, so a picture bent by the lens, as the
// wires show it, is followed between the wires) and its segment-20 wire. Between two rings or
// two wires the map is the ring projection, stretched linearly.
class BoardPlane {
public:
    BoardPlane() = default;  // not valid
    // Valid when the record has its double ring, twenty wires in increasing order round the bull
    // and segment 20 placed.
    explicit BoardPlane(const DartboardCalibration& calibration);

    bool valid() const { return valid_; }
    // Board millimetres of an image pixel; (0, 0) for an invalid plane.
    cv::Point2f toBoard(const cv::Point2f& px) const;
    // Image pixel of a board point; (0, 0) for an invalid plane.
    cv::Point2f toImage(const cv::Point2f& mm) const;
    // Image of the bull centre: the refitted rings' common centre where they agree, else the bull.
    cv::Point2f centre() const { return cv::Point2f(static_cast<float>(centre_.x), static_cast<float>(centre_.y)); }

private:
    // Ring projection radius of each present ring edge along projection angle psi, from the centre out.
    int ringKnots(double psiDeg, std::array<double, 7>& radius, std::array<double, 7>& mm) const;
    double boardAngle(double psiDeg) const;       // projection angle -> board angle
    double projectionAngle(double thetaDeg) const;  // the inverse

    bool valid_ = false;
    cv::Point2d centre_;
    RingProjection ring_;                       // from the outer double ring
    std::array<cv::RotatedRect, 6> rings_{};    // the record's ring ellipses, centre out
    std::array<double, 21> wirePsi_{};          // projection angle of wire k from segment 20's, unwrapped
};

// How one camera stands before the board, from its board plane alone: a pinhole camera with
// square pixels and its principal point in the middle of the picture, its focal length the one
// that makes the plane's two board axes perpendicular and equally long. Board millimetres as
// above and a height out of the face towards the cameras.
struct BoardCamera {
    bool valid = false;
    cv::Matx33d homography;  // board millimetres (x, y, 1) -> pixels
    cv::Matx34d projection;  // board millimetres (x, y, height, 1) -> pixels
    double focal_px = 0;
    cv::Point3d centre;      // the camera in board millimetres (height above the face in z)
};

// The camera behind a valid board plane for a picture of this size; not valid for an invalid plane.
BoardCamera estimateCamera(const BoardPlane& plane, const cv::Size& picture);

}  // namespace board_geometry
