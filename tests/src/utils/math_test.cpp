/*
 * Checks the ray and ellipse intersection in two ways. A table compares hand-computed crossings
 * for rays starting inside and outside the ellipse. A sweep of directions over a tilted ellipse
 * then checks the returned point by its geometry alone, with no expected coordinates.
 */
#include "math.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(IntersectRayWithEllipse, Table) {
    const float kTol = 1e-3f;
    // Spans x from 0 to 200 and y from 50 to 150. The turned copy swaps the half axes 100 and 50,
    // so its ray to the right leaves at x = 150.
    const cv::RotatedRect flat(cv::Point2f(100, 100), cv::Size2f(200, 100), 0);
    const cv::RotatedRect turned(cv::Point2f(100, 100), cv::Size2f(200, 100), 90);
    const float halfPi = static_cast<float>(CV_PI / 2);
    struct Case {
        const char* name;
        cv::RotatedRect ellipse;
        cv::Point2f origin;
        float angle;
        cv::Point2f expected;
    } cases[] = {
        {"right along the major axis", flat, {100, 100}, 0.0f, {200, 100}},
        {"down along the minor axis", flat, {100, 100}, halfPi, {100, 150}},
        {"left", flat, {100, 100}, static_cast<float>(CV_PI), {0, 100}},
        {"rotated by 90 degrees", turned, {100, 100}, 0.0f, {150, 100}},
        {"off-centre origin leaves on the far side", flat, {150, 100}, 0.0f, {200, 100}},
        // From outside, pointing towards the ellipse: the far crossing.
        {"outside, towards", flat, {-100, 100}, 0.0f, {200, 100}},
        // From outside, pointing away: 0.9 x the larger semi-axis along the ray.
        {"outside, away", flat, {-100, 100}, static_cast<float>(CV_PI), {-190, 100}},
        // Missing the ellipse entirely.
        {"outside, missing", flat, {100, 300}, 0.0f, {190, 300}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const cv::Point2f got = math::intersectRayWithEllipse(tc.origin, tc.angle, tc.ellipse);
        EXPECT_NEAR(got.x, tc.expected.x, kTol);
        EXPECT_NEAR(got.y, tc.expected.y, kTol);
    }
}

TEST(IntersectRayWithEllipse, PointLiesOnTheEllipse) {
    const cv::RotatedRect e(cv::Point2f(640, 360), cv::Size2f(480, 400), 23.0f);
    for (int deg = -179; deg < 180; deg += 7) {
        SCOPED_TRACE(deg);
        const float a = static_cast<float>(deg * CV_PI / 180.0);
        const cv::Point2f p = math::intersectRayWithEllipse(cv::Point2f(650, 355), a, e);
        const double t = e.angle * CV_PI / 180.0;
        const double dx = p.x - e.center.x, dy = p.y - e.center.y;
        // Turns the offset from the centre back by the ellipse angle, so that the half axes 240
        // and 200 apply directly to lx and ly.
        const double lx = dx * std::cos(t) + dy * std::sin(t), ly = -dx * std::sin(t) + dy * std::cos(t);
        EXPECT_NEAR(lx * lx / (240.0 * 240.0) + ly * ly / (200.0 * 200.0), 1.0, 1e-4);
        // The direction can be compared without wrap-around because the sweep runs from -179 to
        // 178 degrees and never lands on 180.
        EXPECT_NEAR(std::atan2(p.y - 355.0, p.x - 650.0), a, 1e-4);
    }
}

}  // namespace
