#include "tip_fusion.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

namespace {

using tip_fusion::CameraTip;
using tip_fusion::FusedTip;
using tip_fusion::ToBoard;

// A pinhole camera looking at the board (plane z = 0, millimetres, z towards the thrower).
struct Camera {
    cv::Matx33d K;
    cv::Vec3d rvec;
    cv::Vec3d tvec;

    cv::Point2f project(const cv::Point3d& p) const {
        std::vector<cv::Point2d> out;
        cv::projectPoints(std::vector<cv::Point3d>{p}, rvec, tvec, K, cv::noArray(), out);
        return cv::Point2f(static_cast<float>(out[0].x), static_cast<float>(out[0].y));
    }

    // The exact map of the board plane, as a calibration would give it.
    ToBoard toBoard() const {
        cv::Matx33d R;
        cv::Rodrigues(rvec, R);
        const cv::Matx33d H = K * cv::Matx33d(R(0, 0), R(0, 1), tvec[0], R(1, 0), R(1, 1), tvec[1], R(2, 0), R(2, 1),
                                              tvec[2]);
        const cv::Matx33d Hinv = H.inv();
        return [Hinv](const cv::Point2f& px) {
            const cv::Vec3d q = Hinv * cv::Vec3d(px.x, px.y, 1.0);
            return cv::Point2f(static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2]));
        };
    }
};

// Camera at `distance` mm from the bull, `elevation` degrees above the board plane, at `azimuth`
// degrees round the board (0 = below the board's 6 o'clock, counter-clockwise seen from the front).
Camera cameraAt(double azimuthDeg, double elevationDeg, double distance) {
    const double az = azimuthDeg * CV_PI / 180.0;
    const double el = elevationDeg * CV_PI / 180.0;
    const cv::Vec3d centre(distance * std::cos(el) * std::sin(az), -distance * std::cos(el) * std::cos(az),
                           distance * std::sin(el));
    const cv::Vec3d forward = -centre / cv::norm(centre);
    const cv::Vec3d upHint(0.0, 0.0, 1.0);
    cv::Vec3d right = forward.cross(upHint);
    right /= cv::norm(right);
    const cv::Vec3d down = forward.cross(right);
    const cv::Matx33d R(right[0], right[1], right[2], down[0], down[1], down[2], forward[0], forward[1], forward[2]);
    Camera c;
    c.K = cv::Matx33d(1000.0, 0.0, 640.0, 0.0, 1000.0, 360.0, 0.0, 0.0, 1.0);
    cv::Rodrigues(R, c.rvec);
    c.tvec = -(R * centre);
    return c;
}

// The dart: point on the board, leaning, barrel and flight reaching `length` mm out of it.
struct Dart {
    cv::Point2d tip_mm;
    cv::Vec3d axis;  // unit, out of the board
    double length = 110.0;

    cv::Point3d along(double mm) const {
        return {tip_mm.x + axis[0] * mm, tip_mm.y + axis[1] * mm, axis[2] * mm};
    }
};

std::vector<Camera> rig() { return {cameraAt(-50.0, 25.0, 520.0), cameraAt(10.0, 40.0, 480.0), cameraAt(80.0, 20.0, 560.0)}; }

Dart leaningDart() {
    cv::Vec3d axis(0.25, -0.2, 1.0);
    axis /= cv::norm(axis);
    return {cv::Point2d(37.0, -81.0), axis};
}

CameraTip view(const Camera& c, const Dart& d, double tipAt, double tailAt) {
    CameraTip t;
    t.seen = true;
    t.tip_px = c.project(d.along(tipAt));
    t.has_tail = true;
    t.tail_px = c.project(d.along(tailAt));
    return t;
}

constexpr double kExactMm = 0.05;  // float pixels through the plane's map

std::vector<ToBoard> mapsOf(const std::vector<Camera>& cameras) {
    std::vector<ToBoard> maps;
    for (const Camera& c : cameras) maps.push_back(c.toBoard());
    return maps;
}

// The rig's cameras, their exact maps, and each one's view of the dart with its ends at tipAt
// and tailAt (mm along the dart from the point).
struct RigViews {
    std::vector<Camera> cameras;
    std::vector<ToBoard> maps;
    std::vector<CameraTip> tips;
};

RigViews rigViews(const Dart& dart, double tipAt, double tailAt) {
    RigViews r;
    r.cameras = rig();
    for (const Camera& c : r.cameras) {
        r.maps.push_back(c.toBoard());
        r.tips.push_back(view(c, dart, tipAt, tailAt));
    }
    return r;
}

struct Case {
    std::string name;
    // Per camera: where along the dart (mm from the point) it puts its tip and its tail; a
    // negative tail means the camera does not see the dart; tipOffBoard moves the tip in mm.
    std::vector<std::pair<double, double>> ends;
    std::vector<cv::Point2d> tipOffset;
    std::vector<int> agreeing;
    std::vector<bool> swapped;
    double tolerance_mm;
};

TEST(TipFusion, FindsThePointWhereTheCamerasAgree) {
    const std::vector<Case> cases = {
        {"three cameras on the point", {{0, 110}, {0, 110}, {0, 110}}, {}, {0, 1, 2}, {false, false, false}, kExactMm},
        {"one camera took the flight for the point", {{0, 110}, {110, 0}, {0, 110}}, {}, {0, 1, 2},
         {false, true, false}, kExactMm},
        {"one camera's tip lies on bare board", {{0, 110}, {0, 110}, {0, 110}}, {{0, 0}, {0, 0}, {60, -40}}, {0, 1},
         {false, false, false}, kExactMm},
        {"the masks lost the last of the shaft", {{14, 110}, {9, 110}, {18, 110}}, {}, {0, 1, 2},
         {false, false, false}, 0.2},
        {"one camera sees the dart", {{0, 110}, {-1, -1}, {-1, -1}}, {}, {0}, {false, false, false}, kExactMm},
    };
    const std::vector<Camera> cameras = rig();
    const Dart dart = leaningDart();
    const std::vector<ToBoard> maps = mapsOf(cameras);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CameraTip> tips(3);
        for (int i = 0; i < 3; ++i) {
            if (c.ends[i].second < 0) continue;
            tips[i] = view(cameras[i], dart, c.ends[i].first, c.ends[i].second);
            if (!c.tipOffset.empty() && (c.tipOffset[i].x != 0 || c.tipOffset[i].y != 0)) {
                tips[i].tip_px = cameras[i].project(
                    cv::Point3d(dart.tip_mm.x + c.tipOffset[i].x, dart.tip_mm.y + c.tipOffset[i].y, 0.0));
            }
        }
        const FusedTip fused = tip_fusion::fuseTips(tips, maps);
        ASSERT_TRUE(fused.found);
        EXPECT_NEAR(fused.board_mm.x, dart.tip_mm.x, c.tolerance_mm);
        EXPECT_NEAR(fused.board_mm.y, dart.tip_mm.y, c.tolerance_mm);
        EXPECT_EQ(fused.cameras, c.agreeing);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(fused.swapped[i], c.swapped[i]) << "camera " << i;
        // Only lost shaft makes the ends disagree; then the axes' crossing is the point.
        EXPECT_EQ(fused.from_axes, c.tolerance_mm > kExactMm);
    }
}

TEST(TipFusion, ReportsTheEndEachCameraTook) {
    const Dart dart = leaningDart();
    const RigViews rigged = rigViews(dart, 110, 0);  // every camera has the ends the wrong way round
    const std::vector<Camera>& cameras = rigged.cameras;
    const std::vector<ToBoard>& maps = rigged.maps;
    const std::vector<CameraTip>& tips = rigged.tips;
    const FusedTip fused = tip_fusion::fuseTips(tips, maps);
    ASSERT_TRUE(fused.found);
    EXPECT_NEAR(fused.board_mm.x, dart.tip_mm.x, kExactMm);
    EXPECT_NEAR(fused.board_mm.y, dart.tip_mm.y, kExactMm);
    for (int i = 0; i < 3; ++i) {
        const cv::Point2f truth = cameras[i].project(dart.along(0));
        EXPECT_LT(cv::norm(fused.camera_tip_px[i] - truth), 1e-3) << "camera " << i;
    }
    EXPECT_LT(fused.spread_mm, kExactMm);
}

// A shadow falling straight away from a camera continues the dart's line in its picture, and the
// camera takes the shadow's far end for the point. Its line still runs through the point, so it
// still confirms the point the others found; without that it would be left out.
TEST(TipFusion, ALineRunOnAlongTheShadowConfirmsThePoint) {
    const Dart dart = leaningDart();
    const RigViews rigged = rigViews(dart, 0, 110);
    const std::vector<Camera>& cameras = rigged.cameras;
    const std::vector<ToBoard>& maps = rigged.maps;
    std::vector<CameraTip> tips = rigged.tips;
    const cv::Point2f flightOnBoard = maps[1](cameras[1].project(dart.along(110)));
    cv::Point2d away = dart.tip_mm - cv::Point2d(flightOnBoard);
    away /= cv::norm(away);
    const cv::Point2d shadowEnd = dart.tip_mm + 60.0 * away;
    tips[1].tip_px = cameras[1].project({shadowEnd.x, shadowEnd.y, 0.0});
    for (const bool shadowLines : {true, false}) {
        SCOPED_TRACE(shadowLines ? "lines through the point agree" : "ends and their reach only");
        tip_fusion::FusionParams params;
        params.shadow_lines = shadowLines;
        const FusedTip fused = tip_fusion::fuseTips(tips, maps, params);
        ASSERT_TRUE(fused.found);
        EXPECT_NEAR(fused.board_mm.x, dart.tip_mm.x, kExactMm);
        EXPECT_NEAR(fused.board_mm.y, dart.tip_mm.y, kExactMm);
        EXPECT_EQ(fused.cameras, shadowLines ? std::vector<int>({0, 1, 2}) : std::vector<int>({0, 2}));
    }
}

// A stray end (a flight, a lamp's reflection) far down camera 1's axis, which camera 1 sees on
// the point, and another camera's end beside the point.
struct StrayCase {
    std::string name;
    int strayCamera;
    double strayMm;  // how far past the point, along camera 1's axis on the board
    int asideCamera;
    double asideMm;  // how far beside the point, across that axis
    bool alone;      // the only dart in the board
    bool twoEnds;    // FusionParams::two_ends_over_axes
    enum Expect { Point, Stray, BetweenPointAndAside } expect;
    int ends;        // agreeing cameras whose own end lies at the point
};

// A camera's axis carries past its end as far as another dart may hide the new one: then a stray
// end down that axis borrows it for a second supporter. With no other dart in the board nothing
// hides the new one, so the axis lends no such reach; and two cameras' ends that meet within the
// loose distance outweigh a point that rests on one end and an axis.
TEST(TipFusion, AStrayEndDownACamerasAxis) {
    const std::vector<StrayCase> cases = {
        {"other darts may hide it", 0, 50.0, 2, 14.0, false, true, StrayCase::Stray, 1},
        {"the only dart in the board", 0, 50.0, 2, 14.0, true, true, StrayCase::Point, -1},
        {"two ends that meet outweigh it", 2, 90.0, 0, 6.0, false, true, StrayCase::BetweenPointAndAside, 2},
        {"as first built, the axis wins", 2, 90.0, 0, 6.0, false, false, StrayCase::Stray, 1},
    };
    const Dart dart = leaningDart();
    const RigViews rigged = rigViews(dart, 0, 110);
    const std::vector<Camera>& cameras = rigged.cameras;
    const std::vector<ToBoard>& maps = rigged.maps;
    const cv::Point2d tail1(maps[1](rigged.tips[1].tail_px));
    cv::Point2d along = dart.tip_mm - tail1;
    along /= cv::norm(along);
    const cv::Point2d across(-along.y, along.x);
    for (const StrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CameraTip> tips = rigged.tips;
        const cv::Point2d stray = dart.tip_mm + c.strayMm * along;
        const cv::Point2d aside = dart.tip_mm + c.asideMm * across;
        tips[c.strayCamera].tip_px = cameras[c.strayCamera].project({stray.x, stray.y, 0.0});
        tips[c.asideCamera].tip_px = cameras[c.asideCamera].project({aside.x, aside.y, 0.0});
        tip_fusion::FusionParams params;
        params.by_likelihood = false;  // the ends' meeting spot and its second look
        params.two_ends_over_axes = c.twoEnds;
        const FusedTip fused = tip_fusion::fuseWithSecondLook(tips, maps, params, c.alone);
        ASSERT_TRUE(fused.found);
        const cv::Point2d expected = c.expect == StrayCase::Point   ? dart.tip_mm
                                     : c.expect == StrayCase::Stray ? stray
                                                                    : 0.5 * (dart.tip_mm + aside);
        EXPECT_NEAR(fused.board_mm.x, expected.x, 0.1);
        EXPECT_NEAR(fused.board_mm.y, expected.y, 0.1);
        if (c.ends >= 0) {
            EXPECT_EQ(fused.ends, c.ends);
        }
    }
}

// Two cameras that meet nowhere: camera 0 read the point 40 mm up the dart (past what a lone
// dart's axis may reach), camera 1 read it right. Each camera's line still runs through the
// point, so the end on the other's line is taken; as first built the first camera kept its own.
TEST(TipFusion, WhereNoCamerasMeetTheEndOnTheOthersLineIsTaken) {
    const Dart dart = leaningDart();
    const std::vector<Camera> cameras = rig();
    const std::vector<ToBoard> maps = {cameras[0].toBoard(), cameras[1].toBoard()};
    const std::vector<CameraTip> tips = {view(cameras[0], dart, 40, 110), view(cameras[1], dart, 0, 110)};
    for (const bool lines : {true, false}) {
        SCOPED_TRACE(lines ? "the others' lines decide" : "as first built");
        tip_fusion::FusionParams params;
        params.by_likelihood = false;  // the ends' meeting spot and its second look
        params.lines_decide = lines;
        const FusedTip fused = tip_fusion::fuseWithSecondLook(tips, maps, params, true);
        ASSERT_TRUE(fused.found);
        ASSERT_EQ(fused.cameras.size(), 1u);
        EXPECT_EQ(fused.cameras.front(), lines ? 1 : 0);
        if (lines) {
            EXPECT_NEAR(fused.board_mm.x, dart.tip_mm.x, kExactMm);
            EXPECT_NEAR(fused.board_mm.y, dart.tip_mm.y, kExactMm);
        }
    }
}

// A camera that left a stretch of its line behind as a shadow hands on both ends. When the
// stretch was a shadow, its cut end is the point; when it was the dart's own picture over its
// shadow (a lamp beside that camera), the cut end lies up the dart and the uncut end is the point.
// The other cameras decide; with shadow_ends off, only the cut end counts.
TEST(TipFusion, TheOtherCamerasChooseBetweenTheEndsOfALineCutAtAShadow) {
    struct EndsCase {
        const char* name;
        double cutAt;    // where along the dart (mm from the point) camera 1's cut end lies
        double uncutAt;  // where its uncut end lies (negative: past the point, on the shadow)
        bool shadowEnds;
        bool joins;  // camera 1 takes part in the point the others meet at
        bool uncut;  // camera 1's uncut end taken
    };
    const EndsCase cases[] = {
        {"a shadow: the cut end is the point", 0.0, -60.0, true, true, false},
        {"the dart over its shadow: the uncut end is", 50.0, 0.0, true, true, true},
        {"only the cut end counts", 50.0, 0.0, false, false, false},
    };
    const Dart dart = leaningDart();
    const RigViews rigged = rigViews(dart, 0, 110);
    const std::vector<Camera>& cameras = rigged.cameras;
    const std::vector<ToBoard>& maps = rigged.maps;
    // The shadow runs on from the point straight away from camera 1's flight on the board.
    const cv::Point2d flightOnBoard(maps[1](cameras[1].project(dart.along(110))));
    cv::Point2d away = dart.tip_mm - flightOnBoard;
    away /= cv::norm(away);
    for (const EndsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CameraTip> tips = rigged.tips;
        const auto onLine = [&](double at) {
            if (at >= 0.0) return cameras[1].project(dart.along(at));
            const cv::Point2d p = dart.tip_mm - at * away;
            return cameras[1].project({p.x, p.y, 0.0});
        };
        tips[1].ends_known = true;
        tips[1].tip_px = onLine(c.cutAt);
        tips[1].has_mask_end = true;
        tips[1].mask_end_px = onLine(c.uncutAt);
        tip_fusion::FusionParams params;
        params.shadow_ends = c.shadowEnds;
        params.shadow_lines = false;  // the cameras' ends alone
        params.end_on_axis = false;
        const FusedTip fused = tip_fusion::fuseTips(tips, maps, params, true);
        ASSERT_TRUE(fused.found);
        EXPECT_EQ(fused.uncut[1], c.uncut);
        EXPECT_NEAR(fused.board_mm.x, dart.tip_mm.x, 0.1);
        EXPECT_NEAR(fused.board_mm.y, dart.tip_mm.y, 0.1);
        const bool withCamera1 = std::find(fused.cameras.begin(), fused.cameras.end(), 1) != fused.cameras.end();
        EXPECT_EQ(withCamera1, c.joins);
        if (c.uncut) {
            EXPECT_LT(cv::norm(fused.camera_tip_px[1] - cameras[1].project(dart.along(0))), 1e-3);
        }
    }
}

// Each camera's line runs through the point and its end lies at the point or short of it, where
// the mask lost the thin point; a camera that left a shadow behind has the point between its cut
// and its uncut end; a reading the point does not explain weighs a fixed amount. The point that
// explains the readings best is taken.
TEST(TipFusionByLikelihood, ThePointExplainsEveryCamerasReading) {
    struct LikelihoodCase {
        const char* name;
        std::vector<std::pair<double, double>> ends;  // per camera: tip and tail (mm up the dart); tail < 0: unseen
        int strayCamera;        // this camera's tip moved onto bare board (-1: none)
        cv::Point2d strayMm;    // by this much
        int cutCamera;          // this camera read a cut at its tip and its uncut end at the point (-1: none)
        std::vector<int> agreeing;
        double toleranceMm;
    };
    const LikelihoodCase cases[] = {
        {"every camera on the point", {{0, 110}, {0, 110}, {0, 110}}, -1, {}, -1, {0, 1, 2}, kExactMm},
        {"every camera short by its own stretch", {{14, 110}, {30, 110}, {6, 110}}, -1, {}, -1, {0, 1, 2}, 0.3},
        {"two cameras short alike, one on the point", {{9, 110}, {0, 110}, {9, 110}}, -1, {}, -1, {0, 1, 2}, 0.3},
        {"one camera read a shadow's end beside the dart", {{0, 110}, {12, 110}, {0, 110}}, 1, {45.0, 30.0}, -1,
         {0, 2}, 0.3},
        {"a lamp beside a camera: its uncut end is the point", {{0, 110}, {40, 110}, {0, 110}}, -1, {}, 1,
         {0, 1, 2}, 0.3},
        {"two cameras short, the third unseen", {{20, 110}, {12, 110}, {0, -1}}, -1, {}, -1, {0, 1}, 0.5},
        {"one camera sees the dart", {{0, 110}, {0, -1}, {0, -1}}, -1, {}, -1, {0}, kExactMm},
    };
    const std::vector<Camera> cameras = rig();
    const Dart dart = leaningDart();
    const std::vector<ToBoard> maps = mapsOf(cameras);
    for (const LikelihoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CameraTip> tips(3);
        for (int i = 0; i < 3; ++i) {
            if (c.ends[i].second < 0) continue;
            tips[i] = view(cameras[i], dart, c.ends[i].first, c.ends[i].second);
            tips[i].ends_known = true;
        }
        if (c.strayCamera >= 0) {
            const cv::Point2d p = dart.tip_mm + c.strayMm;
            tips[c.strayCamera].tip_px = cameras[c.strayCamera].project({p.x, p.y, 0.0});
        }
        if (c.cutCamera >= 0) {
            tips[c.cutCamera].has_mask_end = true;
            tips[c.cutCamera].mask_end_px = cameras[c.cutCamera].project(dart.along(0));
        }
        const FusedTip fused = tip_fusion::fuseWithSecondLook(tips, maps);
        ASSERT_TRUE(fused.found);
        EXPECT_NEAR(fused.board_mm.x, dart.tip_mm.x, c.toleranceMm);
        EXPECT_NEAR(fused.board_mm.y, dart.tip_mm.y, c.toleranceMm);
        EXPECT_EQ(fused.cameras, c.agreeing);
        if (c.cutCamera >= 0) {
            EXPECT_TRUE(fused.uncut[c.cutCamera]);
            EXPECT_LT(cv::norm(fused.camera_tip_px[c.cutCamera] - cameras[c.cutCamera].project(dart.along(0))), 1e-3);
        }
    }
}

// A reading that spans far less than a dart standing at its point (a flight alone, a patch of
// shadow) weighs less, so a short confident reading elsewhere does not outvote the cameras that
// agree on the point; two cameras that agree still outweigh one.
TEST(TipFusionByLikelihood, APieceWeighsLessThanAWholeDart) {
    // Whole: the dart from its point to its flight; Piece: 20 mm of another structure standing
    // 53 mm off the point; PieceBeyond: 20 mm of one standing on camera 0's line on the board,
    // 100 mm past its end; StrayWhole: a whole dart's reading of that other structure;
    // PointPiece: 20 mm of the dart from its point; ShortOfPoint: the dart read from 30 mm up its
    // shaft (the mask lost the point), its line still through the point; PieceOnLine: 20 mm of a
    // structure standing on that line halfway between its end and the point.
    enum What { Whole, Piece, PieceBeyond, StrayWhole, PointPiece, ShortOfPoint, PieceOnLine, Unseen };
    struct SpanCase {
        const char* name;
        std::vector<What> readings;  // per camera
        bool atStray;                // the answer is the other structure's foot, not the point
        std::vector<int> agreeing;
        bool asWrittenMisses;        // with every camera weighing alike the point went elsewhere
    };
    const SpanCase cases[] = {
        {"two cameras read pieces of two other things", {Whole, PieceBeyond, Piece}, false, {0}, true},
        {"one camera read a piece on the first's line, the third unseen", {Whole, PieceBeyond, Unseen}, false, {0},
         true},
        {"two cameras' pieces through the point, a whole reading elsewhere", {StrayWhole, PointPiece, PointPiece},
         false, {1, 2}, false},
        {"two cameras agree on one piece: they outweigh the one", {Whole, Piece, Piece}, true, {1, 2}, false},
        {"two cameras agree, one by its line: a piece on that line nearer its end does not win",
         {Whole, ShortOfPoint, PieceOnLine}, false, {0, 1}, true},
    };
    const std::vector<Camera> cameras = rig();
    const Dart dart = leaningDart();
    const std::vector<ToBoard> maps = mapsOf(cameras);
    const Dart stray{dart.tip_mm + cv::Point2d(40.0, 35.0), dart.axis};
    const cv::Point2d tip0(maps[0](cameras[0].project(dart.along(0)))),
        tail0(maps[0](cameras[0].project(dart.along(110))));
    const cv::Point2d onward = (tip0 - tail0) / cv::norm(tip0 - tail0);
    const Dart beyond{dart.tip_mm + 100.0 * onward, dart.axis};
    constexpr double kPieceMm = 20.0, kWholeMm = 110.0, kLostMm = 30.0;
    const cv::Point2d shortEnd(maps[1](cameras[1].project(dart.along(kLostMm))));
    const Dart onLine{0.5 * (shortEnd + dart.tip_mm), dart.axis};
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CameraTip> tips(3);
        const auto read = [&](int i, const Dart& what, double length) {
            tips[i] = view(cameras[i], what, 0, length);
            tips[i].span_mm = length;
            tips[i].ends_known = true;
        };
        for (int i = 0; i < 3; ++i) {
            switch (c.readings[i]) {
                case Whole: read(i, dart, kWholeMm); break;
                case Piece: read(i, stray, kPieceMm); break;
                case PieceBeyond: read(i, beyond, kPieceMm); break;
                case StrayWhole: read(i, stray, kWholeMm); break;
                case PointPiece: read(i, dart, kPieceMm); break;
                case ShortOfPoint:
                    read(i, dart, kWholeMm);
                    tips[i].tip_px = cameras[i].project(dart.along(kLostMm));
                    tips[i].span_mm = kWholeMm - kLostMm;
                    break;
                case PieceOnLine: read(i, onLine, kPieceMm); break;
                case Unseen: break;
            }
        }
        const cv::Point2d want = c.atStray ? stray.tip_mm : dart.tip_mm;
        const FusedTip fused = tip_fusion::fuseWithSecondLook(tips, maps);
        ASSERT_TRUE(fused.found);
        EXPECT_LT(cv::norm(cv::Point2d(fused.board_mm) - want), 0.3);
        EXPECT_EQ(fused.cameras, c.agreeing);

        tip_fusion::FusionParams alike;
        alike.weigh_by_span = false;
        const FusedTip asWritten = tip_fusion::fuseWithSecondLook(tips, maps, alike);
        ASSERT_TRUE(asWritten.found);
        const double missMm = cv::norm(cv::Point2d(asWritten.board_mm) - want);
        if (c.asWrittenMisses) {
            EXPECT_GT(missMm, 5.0);
        } else {
            EXPECT_LT(missMm, 0.3);
        }
    }
}

TEST(TipFusion, NothingSeenIsNothingFound) {
    const std::vector<Camera> cameras = rig();
    const std::vector<ToBoard> maps = mapsOf(cameras);
    EXPECT_FALSE(tip_fusion::fuseTips(std::vector<CameraTip>(3), maps).found);
    // A camera without a map of the board takes no part.
    std::vector<CameraTip> tips(3);
    tips[1] = view(cameras[1], leaningDart(), 0, 110);
    EXPECT_FALSE(tip_fusion::fuseTips(tips, {maps[0], ToBoard(), maps[2]}).found);
}

}  // namespace
