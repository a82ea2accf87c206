/*
 * Locates the twenty wire ends of a dartboard in a camera frame and hands them back in order of
 * their image angle about the bull. processWires is the entry: it normally reads the light and
 * dark sectors as a periodic signal with findWirePhase and places the wires from that phase,
 * evenly or with a fitted bend. When that placement is switched off or the reading fails, it falls
 * back on findWiresByEnsemble, which pools contour and Hough candidates, both drawn from the mask
 * of detectMetalWires, then groups and averages them. Nothing is remembered between calls; the
 * ring fit and the config carry all the context, and only debug images reach the disk.
 */
#include "wire_processing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "logging.h"
#include "math.h"

namespace wire_processing {

namespace {

// The frame in grey (a grey frame as it is).
cv::Mat greyOf(const cv::Mat& frame) {
    // The returned header shares the caller's pixels here, so the result is for reading only. A
    // four-channel frame also passes through unchanged; findWirePhase and bentWireAngles turn it
    // away with their CV_8UC1 check.
    if (frame.channels() != 3) return frame;
    cv::Mat grey;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// Board angles of the twenty wires 18 degrees apart from the first.
std::array<double, 20> evenAngles(double phaseDeg) {
    std::array<double, 20> angles{};
    // A phase of 4 gives 4, 22, 40 and so on up to 346; values are not wrapped, so a phase of 18
    // or more would run past 360.
    for (int k = 0; k < 20; ++k) angles[static_cast<std::size_t>(k)] = phaseDeg + 18.0 * k;
    return angles;
}


// Relative, so it is resolved against the working directory of the process.
const char* const kDebugDir = "debug_frames/wire_processing";

// Wraps the text in the ANSI codes for cyan and reset; the overloads below let numbers go straight
// into a log line.
std::string cyan(const std::string& text) { return "\033[36m" + text + "\033[0m"; }
std::string cyan(int value) { return cyan(std::to_string(value)); }
std::string cyan(std::size_t value) { return cyan(std::to_string(value)); }
std::string cyan(double value) { return cyan(std::to_string(value)); }

// The error_code overload reports a failure without throwing filesystem_error, so a directory that
// cannot be made does not end the detection here.
void makeDebugDir() {
    std::error_code ignored;
    std::filesystem::create_directories(kDebugDir, ignored);
}

// Prefix and camera index are the whole name, so a later run for the same camera overwrites its
// earlier image.
std::string debugPath(const std::string& prefix, int cameraIndex) {
    return std::string(kDebugDir) + "/" + prefix + std::to_string(cameraIndex) + ".jpg";
}

// Radians from -pi to pi. Image y grows downwards, so angles increase clockwise on screen: 0
// points right, pi/2 points down.
float angleAbout(const cv::Point2f& p, const cv::Point2f& c) {
    return std::atan2(p.y - c.y, p.x - c.x);
}

// The order starts at the left of the centre, where the angle jumps from pi to -pi, and runs
// clockwise on screen over top, right and bottom. wiresFromAngles sorts by the same rule, so both
// ways of placing wires number them alike.
void sortByAngle(std::vector<cv::Point2f>& points, const cv::Point2f& c) {
    std::sort(points.begin(), points.end(), [&c](const cv::Point2f& a, const cv::Point2f& b) {
        return angleAbout(a, c) < angleAbout(b, c);
    });
}

// Centre and tilt stay; a factor of 0.95 turns a 400 pixel axis into 380.
cv::RotatedRect scaled(const cv::RotatedRect& ellipse, float factor) {
    return cv::RotatedRect(ellipse.center,
                           cv::Size2f(ellipse.size.width * factor, ellipse.size.height * factor),
                           ellipse.angle);
}

// LINE_8 draws without smoothing, so the mask holds only 0 and 255 and can be combined bit by bit.
cv::Mat filledEllipse(const cv::Size& size, const cv::RotatedRect& ellipse) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    cv::ellipse(mask, ellipse, cv::Scalar(255), -1, cv::LINE_8);
    return mask;
}

// Both branches give an image with its own pixels, so drawing on the result leaves the caller's
// frame or mask untouched.
cv::Mat toBgr(const cv::Mat& image) {
    cv::Mat bgr;
    if (image.channels() == 1) {
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    } else {
        bgr = image.clone();
    }
    return bgr;
}

void drawCandidates(cv::Mat& canvas, const cv::Point2f& c, const std::vector<cv::Point2f>& points,
                    const cv::Scalar& colour, int radius) {
    for (const auto& p : points) {
        cv::line(canvas, c, p, colour, 1, cv::LINE_8);
        cv::circle(canvas, p, radius, colour, -1, cv::LINE_8);
    }
}

// Writes three pictures: the numbered contours, the contours with their candidate wires, and both
// laid over the frame. The numbers match the contour indices in the log of
// findWiresByColorTransitions.
void writeContourDebug(const cv::Mat& frame, const cv::Mat& wireMask,
                       const std::vector<std::vector<cv::Point>>& contours, const std::vector<cv::Point2f>& wirePoints,
                       const ellipse_processing::RingFit& rings) {
    makeDebugDir();
    const cv::Point2f c = rings.bullF();

    cv::Mat labelled = cv::Mat::zeros(wireMask.size(), CV_8UC3);
    for (std::size_t i = 0; i < contours.size(); ++i) {
        cv::drawContours(labelled, contours, static_cast<int>(i), cv::Scalar(0, 255, 0), 2);
        const cv::Moments m = cv::moments(contours[i]);
        // A contour without area has no centroid; it is drawn but gets no number, which avoids a
        // division by zero.
        if (m.m00 != 0.0) {
            cv::putText(labelled, std::to_string(i), cv::Point(static_cast<int>(m.m10 / m.m00),
                                                               static_cast<int>(m.m01 / m.m00)),
                        cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 2);
        }
    }
    cv::imwrite(debugPath("all_contours_", rings.cameraIndex), labelled);

    cv::Mat result = cv::Mat::zeros(wireMask.size(), CV_8UC3);
    cv::drawContours(result, contours, -1, cv::Scalar(0, 255, 0), 2);
    drawCandidates(result, c, wirePoints, cv::Scalar(0, 255, 255), 3);
    cv::imwrite(debugPath("wire_processing_result_", rings.cameraIndex), result);

    cv::Mat blend;
    // addWeighted needs both inputs in the same size and type, hence the conversion of the
    // one-channel mask.
    cv::addWeighted(toBgr(frame), 0.6, toBgr(wireMask), 0.4, 0.0, blend);
    cv::drawContours(blend, contours, -1, cv::Scalar(0, 255, 0), 2);
    drawCandidates(blend, c, wirePoints, cv::Scalar(0, 255, 255), 3);
    cv::imwrite(debugPath("wire_process_frame_result_", rings.cameraIndex), blend);
}

}  // namespace

// Builds a mask of the coloured and dark board areas, whose side edges serve as the wires; the
// wires themselves are not traced. The steps are a colour split, morphology, removal of green, a
// cut at the rim, a size filter and removal of the bull. The frame must be a BGR colour image, and
// colorMask must have its size.
cv::Mat detectMetalWires(const cv::Mat& frame, const cv::Mat& colorMask, const ellipse_processing::RingFit& rings) {
    if (colorMask.channels() < 2) {
        LOG_ERROR("Colour mask needs at least two channels");
        // An all-black mask yields no contours and no lines, so the callers carry on with zero
        // candidates.
        return cv::Mat::zeros(frame.size(), CV_8UC1);
    }
    const cv::RotatedRect& outerDouble = rings.ellipses.outerDoubleEllipse;
    const cv::Size size = frame.size();

    // The 5 percent surplus keeps the border effects of the morphology outside the part that is
    // kept: with an axis of 400 pixels the work runs out to 420, and the later cut falls at 380.
    const cv::RotatedRect bufferedRing = scaled(outerDouble, 1.05f);
    const cv::Mat roiMask = filledEllipse(size, bufferedRing);

    cv::Mat roiImage = cv::Mat::zeros(frame.size(), frame.type());
    frame.copyTo(roiImage, roiMask);

    cv::Mat hsv;
    cv::cvtColor(roiImage, hsv, cv::COLOR_BGR2HSV);

    cv::Mat nonBlackMask, greenRange, nonGreenMask, redMask1, redMask2, nonRedMask;
    // Only brightness counts here: hue and saturation span their full range, so pixels with a
    // value below 100 are dark whatever their colour.
    cv::inRange(hsv, cv::Scalar(0, 0, 100), cv::Scalar(180, 255, 255), nonBlackMask);
    cv::inRange(hsv, cv::Scalar(40, 50, 50), cv::Scalar(80, 255, 255), greenRange);
    cv::bitwise_not(greenRange, nonGreenMask);
    // Red sits at both ends of the 8-bit hue circle, which runs from 0 to 179, so one range cannot
    // cover it.
    cv::inRange(hsv, cv::Scalar(0, 50, 50), cv::Scalar(15, 255, 255), redMask1);
    cv::inRange(hsv, cv::Scalar(165, 50, 50), cv::Scalar(180, 255, 255), redMask2);
    cv::bitwise_not(redMask1 | redMask2, nonRedMask);

    // Bright uncoloured pixels first, then everything else inside the ring: dark, green or red.
    cv::Mat wireEnhanced = nonBlackMask & nonGreenMask & nonRedMask & roiMask;
    cv::bitwise_not(wireEnhanced, wireEnhanced);
    // The inversion also turned everything outside the ring white; this second pass with the ring
    // mask takes that out again.
    wireEnhanced &= roiMask;

    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
    const cv::Mat smallKernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
    // Closing first bridges narrow gaps within an area; opening with the smaller kernel then
    // removes specks without undoing the bridges as a larger one might.
    cv::morphologyEx(wireEnhanced, wireEnhanced, cv::MORPH_CLOSE, kernel);
    cv::morphologyEx(wireEnhanced, wireEnhanced, cv::MORPH_OPEN, smallKernel);

    cv::Mat greenChannel, greenMask;
    cv::extractChannel(colorMask, greenChannel, 1);
    cv::threshold(greenChannel, greenMask, 50, 255, cv::THRESH_BINARY);
    // The subtraction saturates at 0, so pixels whose channel 1 in colorMask exceeds 50 drop out
    // and the others keep their value. This takes away the green parts that the inversion had let
    // in.
    cv::subtract(wireEnhanced, greenMask, wireEnhanced);

    const cv::RotatedRect tighterRing = scaled(outerDouble, 0.95f);
    const cv::Mat finalRoiMask = filledEllipse(size, tighterRing);
    // Cutting inside the outer double also removes whatever dark surround lay in the buffered rim,
    // which could otherwise join neighbouring areas into one contour.
    wireEnhanced &= finalRoiMask;

    std::vector<std::vector<cv::Point>> contours;
    // Only outer contours are taken and then filled, so holes inside an area close up. Areas of
    // 100 square pixels or less are dropped as noise.
    cv::findContours(wireEnhanced, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::Mat cleanMask = cv::Mat::zeros(size, CV_8UC1);
    for (std::size_t i = 0; i < contours.size(); ++i) {
        if (cv::contourArea(contours[i]) > 100.0) {
            cv::drawContours(cleanMask, contours, static_cast<int>(i), cv::Scalar(255), -1, cv::LINE_8);
        }
    }

    const cv::Mat finalKernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
    cv::morphologyEx(cleanMask, wireEnhanced, cv::MORPH_CLOSE, finalKernel);

    const cv::Mat bullMask = filledEllipse(size, rings.ellipses.outerBullEllipse);
    cv::Mat notBull;
    cv::bitwise_not(bullMask, notBull);
    // The bull goes last because filling an outer contour that runs around it would paint it in
    // again. Areas that met only across the bull become separate here.
    wireEnhanced &= notBull;
    return wireEnhanced;
}

// Takes the two angular edges of each white area as wires, so ten separate areas give twenty
// points. Nothing is merged or filtered: areas that touch or break apart change the count, and the
// caller has to cope with that. The parameter called mask receives the camera frame.
std::vector<cv::Point2f> findWiresByColorTransitions(const cv::Mat& mask, const cv::Mat& colorMask,
                                                     const ellipse_processing::RingFit& rings, bool debug_mode) {
    const cv::Mat& frame = mask;
    LOG_DEBUG("STARTING WIRE DETECTION for camera " + cyan(rings.cameraIndex));
    const cv::Mat wireMask = detectMetalWires(frame, colorMask, rings);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(wireMask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    LOG_DEBUG("Found " + cyan(contours.size()) + " raw contours");

    const cv::Point2f c = rings.bullF();
    const cv::RotatedRect& outerDouble = rings.ellipses.outerDoubleEllipse;
    std::vector<cv::Point2f> wirePoints;
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const auto& contour = contours[i];
        if (contour.empty()) continue;
        LOG_DEBUG("Processing contour " + cyan(i) + " with " + cyan(contour.size()) + " points");

        std::vector<float> segmentAngles;
        segmentAngles.reserve(contour.size());
        for (const auto& pt : contour) {
            // Angles are measured from the bull, so the extremes of the sorted list are the area's
            // two sides whatever its shape along the radius.
            segmentAngles.push_back(std::atan2(static_cast<float>(pt.y) - c.y, static_cast<float>(pt.x) - c.x));
        }
        std::sort(segmentAngles.begin(), segmentAngles.end());
        float leftAngle = segmentAngles.front();
        float rightAngle = segmentAngles.back();

        // An area left of the bull wraps through +-pi: its edges are the ends of the largest empty stretch.
        if (static_cast<double>(rightAngle - leftAngle) > CV_PI) {
            // With -170, -160, 165 and 175 degrees the span is 345, and the largest gap, 325, lies
            // before 165. The left edge becomes 165 and the right one -160, an area of 35 degrees
            // across the wrap. A span above pi implies at least one positive gap, so gapIdx is at
            // least 1 and gapIdx - 1 stays in range.
            float maxGap = 0.0f;
            std::size_t gapIdx = 0;
            for (std::size_t j = 1; j < segmentAngles.size(); ++j) {
                const float gap = segmentAngles[j] - segmentAngles[j - 1];
                if (gap > maxGap) {
                    gapIdx = j;
                    maxGap = gap;
                }
            }
            leftAngle = segmentAngles[gapIdx];
            rightAngle = segmentAngles[gapIdx - 1];
        }

        // Only the two angles survive from the contour; sending both through the outer double
        // ellipse gives the candidates of all areas a common radius to be compared at.
        wirePoints.push_back(math::intersectRayWithEllipse(c, leftAngle, outerDouble));
        wirePoints.push_back(math::intersectRayWithEllipse(c, rightAngle, outerDouble));
        LOG_DEBUG("Segment " + cyan(i) + " -> wires at " + cyan(leftAngle * 180 / CV_PI) + "° and " +
                  cyan(rightAngle * 180 / CV_PI) + "°");
    }

    sortByAngle(wirePoints, c);
    if (debug_mode) writeContourDebug(frame, wireMask, contours, wirePoints, rings);

    LOG_DEBUG("WIRE DETECTION COMPLETE: Found " + cyan(wirePoints.size()) + " wire points from " +
              cyan(contours.size()) + " segments (NO FILTERING)");
    return wirePoints;
}

// Finds straight edges in the same area mask and keeps those that point at the bull. One wire can
// yield several segments, and each kept segment adds a point, so duplicates are normal here and
// are merged only by the ensemble.
std::vector<cv::Point2f> findWiresByHoughLines(const cv::Mat& mask, const cv::Mat& colorMask,
                                               const ellipse_processing::RingFit& rings, bool debug_mode,
                                               const WireDetectionConfig& config) {
    const cv::Mat& frame = mask;
    LOG_DEBUG("STARTING HOUGH LINE WIRE DETECTION for camera " + cyan(rings.cameraIndex));
    const cv::Mat wireMask = detectMetalWires(frame, colorMask, rings);

    cv::Mat edges;
    cv::Canny(wireMask, edges, config.cannyLow, config.cannyHigh, 3, false);

    std::vector<cv::Vec4i> lines;
    // The search runs in steps of 1 pixel and 1 degree; the config decides how many votes, what
    // length and which gaps make a segment.
    cv::HoughLinesP(edges, lines, 1, CV_PI / 180, config.houghThreshold, config.houghMinLineLength,
                    config.houghMaxLineGap);
    LOG_DEBUG("Found " + cyan(lines.size()) + " Hough lines");

    const cv::Point2f c = rings.bullF();
    std::vector<cv::Vec4i> radialLines;
    for (const auto& l : lines) {
        const cv::Point2f p1(static_cast<float>(l[0]), static_cast<float>(l[1]));
        const cv::Point2f p2(static_cast<float>(l[2]), static_cast<float>(l[3]));
        const float lineLength = static_cast<float>(cv::norm(p2 - p1));
        // Short segments have an unreliable direction, and the check also keeps a zero length out
        // of the divisions below.
        if (lineLength < 10.0f) continue;
        // Perpendicular distance from the bull to the endless line through the segment, as a cross
        // product with the unit direction. For a segment from (100, 100) to (200, 100) and a bull
        // at (0, 103) it is 3 pixels.
        const float distanceToCenter = std::abs((p2.y - p1.y) / lineLength * (c.x - p1.x) -
                                                (p2.x - p1.x) / lineLength * (c.y - p1.y));
        if (distanceToCenter < config.houghDistanceTolerance) radialLines.push_back(l);
    }
    LOG_DEBUG("Filtered to " + cyan(radialLines.size()) + " radial lines");

    std::vector<cv::Point2f> wirePoints;
    for (const auto& l : radialLines) {
        const cv::Point2f p1(static_cast<float>(l[0]), static_cast<float>(l[1]));
        const cv::Point2f p2(static_cast<float>(l[2]), static_cast<float>(l[3]));
        const float dist1 = static_cast<float>(cv::norm(p1 - c));
        const float dist2 = static_cast<float>(cv::norm(p2 - c));
        // The end farther out gives the steadier direction, since an offset of one pixel turns the
        // angle less there. It is never the bull itself: a segment of at least 10 pixels has an
        // end at least 5 pixels away, so farLength is not zero.
        const cv::Point2f farPoint = dist1 > dist2 ? p1 : p2;
        const cv::Point2f toFar = farPoint - c;
        const float farLength = static_cast<float>(cv::norm(toFar));
        const cv::Point2f unit = toFar / farLength;
        const float angle = std::atan2(unit.y, unit.x);
        wirePoints.push_back(math::intersectRayWithEllipse(c, angle, rings.ellipses.outerDoubleEllipse));
    }

    sortByAngle(wirePoints, c);

    if (debug_mode) {
        makeDebugDir();
        cv::Mat drawing = toBgr(frame);
        for (const auto& l : lines) {
            cv::line(drawing, cv::Point(l[0], l[1]), cv::Point(l[2], l[3]), cv::Scalar(128, 128, 128), 1);
        }
        for (const auto& l : radialLines) {
            cv::line(drawing, cv::Point(l[0], l[1]), cv::Point(l[2], l[3]), cv::Scalar(0, 255, 0), 2);
        }
        for (std::size_t i = 0; i < wirePoints.size(); ++i) {
            cv::line(drawing, c, wirePoints[i], cv::Scalar(0, 255, 255), 1);
            cv::circle(drawing, wirePoints[i], 5, cv::Scalar(0, 0, 255), -1);
            cv::putText(drawing, std::to_string(i), wirePoints[i] + cv::Point2f(8, 0),
                        cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255), 1);
        }
        cv::imwrite(debugPath("hough_lines_result_", rings.cameraIndex), drawing);
        cv::imwrite(debugPath("hough_edges_", rings.cameraIndex), edges);
    }

    LOG_DEBUG("HOUGH LINE DETECTION COMPLETE: Found " + cyan(wirePoints.size()) + " wire points");
    return wirePoints;
}

// Greedy grouping in input order: the first unused wire seeds a group and collects every later
// unused one within the tolerance, limit included. Each wire lands in exactly one group and no
// group is empty, but another input order can give other groups.
std::vector<std::vector<cv::Point2f>> groupWiresByAngle(const std::vector<cv::Point2f>& wires,
                                                        const cv::Point2f& center, float angleTolerance) {
    std::vector<bool> used(wires.size(), false);
    std::vector<std::vector<cv::Point2f>> groups;
    for (std::size_t i = 0; i < wires.size(); ++i) {
        if (used[i]) continue;
        std::vector<cv::Point2f> group{wires[i]};
        used[i] = true;
        // The seed alone is the group's direction, never a running mean.
        const float angle1 = static_cast<float>(angleAbout(wires[i], center) * 180 / CV_PI);
        for (std::size_t j = i + 1; j < wires.size(); ++j) {
            if (used[j]) continue;
            const float angle2 = static_cast<float>(angleAbout(wires[j], center) * 180 / CV_PI);
            float angleDiff = std::abs(angle1 - angle2);
            // Takes the short way round the circle: 179 and -179 differ by 358, which becomes 2.
            if (angleDiff > 180) angleDiff = 360 - angleDiff;
            // With a tolerance of 9 and a seed at 10, a wire at 18 joins, while one at 26 is 16
            // away from the seed and starts a group of its own, though it is only 8 from its
            // neighbour.
            if (angleDiff <= angleTolerance) {
                group.push_back(wires[j]);
                used[j] = true;
            }
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

// Averages positions rather than angles, so a group across the wrap needs no special case: 179 and
// -179 would average to 0, the opposite side, while the mean point stays on the left. The mean of
// different points on the ellipse lies slightly inside it. An empty group gives (0, 0).
cv::Point2f selectAverageWireFromGroup(const std::vector<cv::Point2f>& group, const cv::Point2f& center) {
    if (group.empty()) return cv::Point2f(0.0f, 0.0f);
    if (group.size() == 1) return group.front();
    float sumX = 0.0f;
    float sumY = 0.0f;
    for (const auto& p : group) {
        sumX += p.x;
        sumY += p.y;
    }
    const float n = static_cast<float>(group.size());
    const cv::Point2f avgPosition(sumX / n, sumY / n);
    const float avgAngle = static_cast<float>(angleAbout(avgPosition, center) * 180 / CV_PI);
    LOG_DEBUG("Average wire from group of " + cyan(group.size()) + " at angle: " +
              cyan(static_cast<double>(avgAngle)) + "°");
    return avgPosition;
}

// Runs both detectors on the same input, pools their points and returns one averaged point per
// angular group. The number of groups is not forced to twenty; processWires does the fitting into
// its slots.
std::vector<cv::Point2f> findWiresByEnsemble(const cv::Mat& mask, const cv::Mat& colorMask,
                                             const ellipse_processing::RingFit& rings, bool debug_mode,
                                             const WireDetectionConfig& config) {
    const cv::Mat& frame = mask;
    LOG_DEBUG("STARTING ENSEMBLE WIRE DETECTION (AVERAGE) for camera " + cyan(rings.cameraIndex));

    // Debug is off for both detectors, so only the combined picture is written from here.
    const std::vector<cv::Point2f> contourWires = findWiresByColorTransitions(frame, colorMask, rings, false);
    const std::vector<cv::Point2f> houghWires = findWiresByHoughLines(frame, colorMask, rings, false, config);
    LOG_DEBUG("Contour method found " + cyan(contourWires.size()) + " wires");
    LOG_DEBUG("Hough method found " + cyan(houghWires.size()) + " wires");

    // Contour candidates first, so they seed the groups.
    std::vector<cv::Point2f> allWires = contourWires;
    allWires.insert(allWires.end(), houghWires.begin(), houghWires.end());
    LOG_DEBUG("Combined total: " + cyan(allWires.size()) + " wire candidates");

    const cv::Point2f c = rings.bullF();
    // Nine degrees is half the 18 degree spacing, wide enough to join the two methods' readings of
    // a wire while a neighbour a full spacing away stays apart.
    const auto wireGroups = groupWiresByAngle(allWires, c, 9.0f);
    LOG_DEBUG("Grouped into " + cyan(wireGroups.size()) + " angular groups");

    std::vector<cv::Point2f> finalWires;
    for (std::size_t i = 0; i < wireGroups.size(); ++i) {
        finalWires.push_back(selectAverageWireFromGroup(wireGroups[i], c));
        LOG_DEBUG("Group " + cyan(i) + " has " + cyan(wireGroups[i].size()) + " candidates, selected average");
    }
    // Groups come out in the order of their seeds, contour ones first, so the angular order has to
    // be restored.
    sortByAngle(finalWires, c);

    if (debug_mode) {
        makeDebugDir();
        cv::Mat drawing = toBgr(frame);
        for (const auto& p : allWires) cv::circle(drawing, p, 3, cv::Scalar(255, 0, 255), -1);
        for (std::size_t i = 0; i < finalWires.size(); ++i) {
            cv::line(drawing, c, finalWires[i], cv::Scalar(0, 255, 255), 2);
            cv::circle(drawing, finalWires[i], 5, cv::Scalar(0, 0, 255), -1);
            cv::putText(drawing, std::to_string(i), finalWires[i] + cv::Point2f(10, 0),
                        cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 2);
        }
        cv::imwrite(debugPath("ensemble_average_result_", rings.cameraIndex), drawing);
    }

    LOG_DEBUG("ENSEMBLE AVERAGE DETECTION COMPLETE: Selected " + cyan(finalWires.size()) +
              " averaged wires from " + cyan(allWires.size()) + " candidates");
    return finalWires;
}

// Chooses the placement, fills the twenty slots and sets the validity flag. Unless the config asks
// for the ensemble alone, the phase reading goes first and the ensemble is only its fallback.
WireData processWires(const cv::Mat& frame, const cv::Mat& colorMask, const ellipse_processing::RingFit& rings,
                      bool enableDebug, const WireDetectionConfig& config) {
    WireData result;
    result.camera_index = rings.cameraIndex;
    // An empty colour mask is refused even when the phase would do, because the fallback depends
    // on it. The record then goes back with just the camera index set.
    if (!rings.ellipses.hasValidDoubles || frame.empty() || colorMask.empty()) {
        LOG_ERROR("Invalid input data");
        return result;
    }

    LOG_DEBUG("Starting wire detection for camera " + cyan(rings.cameraIndex));
    LOG_DEBUG("Frame size: " + cyan(frame.rows) + "x" + cyan(frame.cols));
    LOG_DEBUG("Using ENSEMBLE detection method (Contour + Hough + Scoring)");

    bool placed = false;
    int found = 0;
    if (config.placement != WireDetectionConfig::Placement::Ensemble) {
        const ellipse_processing::LensMap& lens = rings.ellipses.lens;
        const cv::RotatedRect& outer = rings.ellipses.outerDoubleEllipse;
        // The lens model is used only if the config allows it and the map's own check accepts this
        // outer ellipse; otherwise the projection comes from the ellipse and the bull.
        const bool lensHolds = config.placeThroughLens && lens.holdsFor(outer);
        const board_geometry::RingProjection board =
            lensHolds ? board_geometry::RingProjection::throughLens(lens.outerDoubleUnbent, lens.centreUnbent, lens.k,
                                                                    lens.bendCentre, lens.focal)
                      : board_geometry::RingProjection::fromEllipse(outer, cv::Point2d(rings.bull.x, rings.bull.y));
        double phase = 0.0;
        const cv::Mat grey = greyOf(frame);  // once for the phase and the bend
        // The phase is set only on success. A projection that is not valid or too weak a pattern
        // leaves placed false, which leads into the ensemble below.
        if (board.valid && findWirePhase(grey, board, config.spacingMinContrast, phase)) {
            // Through the lens the even spacing stands: the step bend was there for the lens.
            result.wireEndpoints =
                config.placement == WireDetectionConfig::Placement::Bent && !lensHolds
                    ? wiresFromAngles(board, bentWireAngles(grey, board, phase, config), rings.bullF())
                    : wiresFromPhase(board, phase, rings.bullF());
            placed = true;
            found = 20;
            LOG_DEBUG("Wires placed 18 degrees apart from phase " + cyan(phase));
        }
    }
    if (!placed) {
        const std::vector<cv::Point2f> colorWires = findWiresByEnsemble(frame, colorMask, rings, enableDebug, config);
        // Surplus wires are cut from the end of the angular order.
        for (std::size_t i = 0; i < result.wireEndpoints.size() && i < colorWires.size(); ++i) {
            result.wireEndpoints[i] = colorWires[i];
            ++found;
        }
    }
    // As first written the ensemble's record counts as valid with slots left at (0, 0), which
    // later stages then read as wires pointing at the image origin; the mended placements call
    // it valid only with all twenty wires placed.
    result.isValid = config.placement == WireDetectionConfig::Placement::Ensemble || found == 20;
    LOG_DEBUG("Found " + cyan(20) + " wire boundaries using ensemble");
    LOG_DEBUG("Wire detection completed successfully");

    if (enableDebug) {
        LOG_DEBUG("Saving debug images");
        cv::Mat drawing = toBgr(frame);
        const cv::Point bull = rings.bull;
        for (std::size_t i = 0; i < result.wireEndpoints.size(); ++i) {
            const cv::Point2f& end = result.wireEndpoints[i];
            cv::line(drawing, bull, end, cv::Scalar(0, 255, 255), 2);
            cv::circle(drawing, end, 5, cv::Scalar(0, 0, 255), -1);
            cv::putText(drawing, std::to_string(i), end + cv::Point2f(10, 0), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                        cv::Scalar(255, 255, 255), 2);
        }
        makeDebugDir();
        // The area mask is computed afresh just for this image, since the detectors do not hand
        // theirs out.
        cv::imwrite(debugPath("wire_edges_", rings.cameraIndex), detectMetalWires(frame, colorMask, rings));
        cv::imwrite(debugPath("wire_result_", rings.cameraIndex), drawing);
    }
    return result;
}

// Light and dark sectors alternate ten times around the board, so the tenth harmonic of the
// brightness along a ring tells where the sectors lie. All rings add into one sum, which lets a
// dart or a reflection on some of them weigh little. Returns false without touching phaseDeg when
// the pattern is missing or too weak.
bool findWirePhase(const cv::Mat& frame, const board_geometry::RingProjection& board, float minContrast, double& phaseDeg) {
    if (!board.valid || frame.empty()) return false;
    const cv::Mat grey = greyOf(frame);
    if (grey.type() != CV_8UC1) return false;

    // Radii of the single areas, in outer-double radii: clear of the bull, trebles and doubles.
    std::vector<double> radii;
    // The upper limits fall between two steps, so rounding in the running sum cannot add or lose a
    // ring: the last radii are 0.915 and 0.535.
    for (double r = 0.66; r <= 0.925; r += 0.015) radii.push_back(r);
    for (double r = 0.16; r <= 0.545; r += 0.025) radii.push_back(r);

    // A quarter of a degree per sample, or 144 samples for each light and dark pair.
    const int steps = 1440;
    double re = 0.0, im = 0.0, level = 0.0;
    int used = 0;
    std::vector<double> row(steps);
    std::vector<char> inside(steps);
    for (const double r : radii) {
        double sum = 0.0;
        int n = 0;
        for (int i = 0; i < steps; ++i) {
            const cv::Point2d p = board.imagePoint(i * 360.0 / steps, r);
            const int x = cvRound(p.x), y = cvRound(p.y);
            inside[i] = x >= 0 && y >= 0 && x < grey.cols && y < grey.rows;
            if (!inside[i]) continue;
            row[i] = grey.at<uchar>(y, x);
            sum += row[i];
            ++n;
        }
        // At least 1080 of the 1440 samples must lie in the picture. This also keeps n above zero
        // for the division.
        if (n < steps * 3 / 4) continue;  // a ring mostly outside the picture tells little
        const double mean = sum / n;
        for (int i = 0; i < steps; ++i) {
            // A sample outside the picture takes the ring's mean and so adds nothing. Removing the
            // mean keeps the ring's overall brightness from leaking into the harmonic when samples
            // are missing.
            const double value = (inside[i] ? row[i] : mean) - mean;
            const double t = 10.0 * 2.0 * CV_PI * i / steps;
            re += value * std::cos(t);
            im -= value * std::sin(t);
        }
        level += mean;
        ++used;
    }
    if (used == 0 || level <= 0.0) return false;
    // Amplitude of the tenth harmonic in grey levels, averaged over the rings used. The test below
    // sets it against the mean level, so exposure matters little: sectors of 200 and 100 have a
    // level of 150 and an amplitude near 64, a ratio of about 0.42.
    const double amplitude = 2.0 * std::hypot(re, im) / (static_cast<double>(steps) * used);
    if (amplitude < minContrast * level / used) return false;
    // Light sectors peak at -arg / 10 (+36k); the wires lie halfway between peak and trough.
    double phase = -std::atan2(im, re) * 180.0 / CV_PI / 10.0 + 9.0;
    // Wires repeat every 18 degrees, so one offset describes them all. A light peak at 4 gives 13;
    // a peak at -12 gives -3, and since fmod keeps the sign, 18 is added to reach 15.
    phase = std::fmod(phase, 18.0);
    if (phase < 0) phase += 18.0;
    phaseDeg = phase;
    return true;
}

// Projects the board angles into the image and sorts the points about the bull. Slot k therefore
// follows the image order and need not belong to anglesDeg[k].
std::array<cv::Point2f, 20> wiresFromAngles(const board_geometry::RingProjection& board, const std::array<double, 20>& anglesDeg,
                                            const cv::Point2f& bull) {
    std::vector<cv::Point2f> points;
    for (const double angle : anglesDeg) {
        // Just inside the outer edge of the double ring, which has radius 1 on this scale.
        const cv::Point2d p = board.imagePoint(angle, 0.995);
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    std::sort(points.begin(), points.end(), [&bull](const cv::Point2f& l, const cv::Point2f& r) {
        return std::atan2(l.y - bull.y, l.x - bull.x) < std::atan2(r.y - bull.y, r.x - bull.x);
    });
    std::array<cv::Point2f, 20> out{};
    // Twenty angles give exactly twenty points, so the copy fills the array without running over
    // it.
    std::copy(points.begin(), points.end(), out.begin());
    return out;
}

std::array<cv::Point2f, 20> wiresFromPhase(const board_geometry::RingProjection& board, double phaseDeg, const cv::Point2f& bull) {
    return wiresFromAngles(board, evenAngles(phaseDeg), bull);
}

namespace {

// Grey level at a sub-pixel point, or a negative value outside the picture.
double sampleGrey(const cv::Mat& grey, const cv::Point2d& p) {
    const int x0 = static_cast<int>(std::floor(p.x)), y0 = static_cast<int>(std::floor(p.y));
    // Blending needs the right and lower neighbours as well, so the last row and column count as
    // outside. Grey levels are never negative, which makes -1 an unmistakable mark.
    if (x0 < 0 || y0 < 0 || x0 + 1 >= grey.cols || y0 + 1 >= grey.rows) return -1.0;
    const double fx = p.x - x0, fy = p.y - y0;
    const uchar* r0 = grey.ptr<uchar>(y0);
    const uchar* r1 = grey.ptr<uchar>(y0 + 1);
    // Weights the four neighbours by closeness: a quarter of the way from 100 to 200 gives 125.
    // Reading through uchar pointers requires a CV_8UC1 image, which bentWireAngles checks
    // beforehand.
    return (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x0 + 1]) + fy * ((1 - fx) * r1[x0] + fx * r1[x0 + 1]);
}

// Shift (degrees) of the strongest light/dark step within reachDeg of the board angle `base`,
// from the angular profile averaged over the outer single area; false without a clear step.
bool stepNear(const cv::Mat& grey, const board_geometry::RingProjection& board, double base, double reachDeg, double minStep,
              double& shiftDeg) {
    const double stepDeg = 0.1, window = 4.0;
    const int windowSteps = static_cast<int>(std::lround(window / stepDeg));
    const int reachSteps = static_cast<int>(std::lround(reachDeg / stepDeg));
    // The profile reaches one window beyond the search range, so that both windows still fit at
    // its ends. A reach of 3 degrees gives 30 + 40 = 70 samples on either side of the base.
    const int half = reachSteps + windowSteps;
    const double radii[] = {0.70, 0.74, 0.78, 0.82, 0.86, 0.90};  // clear of treble and double
    // Running sums with a leading zero: entry n holds the sum of the first n samples, so any
    // window's mean costs one subtraction. The 2 * half + 1 samples need one entry more.
    std::vector<double> cumulative(static_cast<std::size_t>(2 * half + 2), 0.0);
    for (int i = -half; i <= half; ++i) {
        double sum = 0;
        for (const double r : radii) {
            const double v = sampleGrey(grey, board.imagePoint(base + i * stepDeg, r));
            // One sample outside the picture gives up this wire, since a gap would look like a
            // step.
            if (v < 0) return false;
            sum += v;
        }
        const std::size_t at = static_cast<std::size_t>(i + half);
        cumulative[at + 1] = cumulative[at] + sum / std::size(radii);
    }
    const auto windowMean = [&](int from, int to) {  // profile indices [from, to)
        return (cumulative[static_cast<std::size_t>(to)] - cumulative[static_cast<std::size_t>(from)]) / (to - from);
    };
    // The plain difference of the two windows: one taken relative to their level would pull the
    // step towards the dark side.
    double best = 0;
    // Sample c itself belongs to neither window, which keeps the two symmetric about it. With half
    // at 70, c runs from 40 to 100 and the shift from -3 to 3 degrees. The absolute value accepts
    // both light to dark and dark to light, as the direction alternates from wire to wire.
    for (int c = windowSteps; c <= 2 * half - windowSteps; ++c) {
        const double step = std::abs(windowMean(c + 1, c + 1 + windowSteps) - windowMean(c - windowSteps, c));
        if (step > best) {
            best = step;
            shiftDeg = (c - half) * stepDeg;
        }
    }
    const double level = cumulative.back() / static_cast<double>(2 * half + 1);
    // The step is judged relative to the mean level: 50 grey levels at a level of 150 make 0.33.
    // shiftDeg may already hold a value when this is false, so it counts only on true.
    return level > 0 && best / level >= minStep;
}

}  // namespace

// Measures how far the step near each evenly spaced wire is shifted, fits a smooth periodic curve
// to the shifts and moves all twenty wires by that curve. Whenever the evidence falls short, the
// even angles are returned unchanged.
std::array<double, 20> bentWireAngles(const cv::Mat& frame, const board_geometry::RingProjection& board, double phaseDeg,
                                      const WireDetectionConfig& config) {
    std::array<double, 20> angles = evenAngles(phaseDeg);
    // A constant plus a cosine and a sine per harmonic; two harmonics make five terms, and a
    // negative setting counts as none.
    const int terms = 1 + 2 * std::max(0, config.bendHarmonics);
    if (!board.valid || frame.empty() || config.bendReachDeg <= 0.f) return angles;
    const cv::Mat grey = greyOf(frame);
    if (grey.type() != CV_8UC1) return angles;

    std::vector<double> at, shift;
    for (const double base : angles) {
        double s = 0;
        if (stepNear(grey, board, base, config.bendReachDeg, config.bendMinStep, s)) {
            at.push_back(base * CV_PI / 180.0);
            shift.push_back(s);
        }
    }
    // A smooth bend by least squares; wires far off it (a dart, a logo) are dropped once.
    const auto basis = [](double t, int j) {
        // The integer division pairs the terms: j of 1 and 2 are cos t and sin t, 3 and 4 are cos
        // 2t and sin 2t. The constant term takes up an error in the phase itself.
        return j == 0 ? 1.0 : (j % 2 ? std::cos((j + 1) / 2 * t) : std::sin(j / 2 * t));
    };
    cv::Mat coeffs;
    for (int round = 0; round < 2; ++round) {
        // Six more wires than unknowns keep the fit from simply following its noise; five terms
        // need eleven wires. The check applies again after the outliers are gone.
        if (static_cast<int>(at.size()) < terms + 6) return angles;
        cv::Mat a(static_cast<int>(at.size()), terms, CV_64F), b(static_cast<int>(at.size()), 1, CV_64F);
        for (int i = 0; i < a.rows; ++i) {
            for (int j = 0; j < terms; ++j) a.at<double>(i, j) = basis(at[static_cast<std::size_t>(i)], j);
            b.at<double>(i) = shift[static_cast<std::size_t>(i)];
        }
        // There are more rows than unknowns, so the SVD solver returns the least-squares solution.
        if (!cv::solve(a, b, coeffs, cv::DECOMP_SVD)) return angles;
        // The second round only refits the wires kept by the first, so coeffs ends up free of the
        // dropped ones.
        if (round == 1) break;
        std::vector<double> keptAt, keptShift;
        for (int i = 0; i < a.rows; ++i) {
            const double fit = cv::Mat(a.row(i) * coeffs).at<double>(0);
            // Residuals up to 1.5 degrees are kept. The lists are swapped only after the loop,
            // because a.row(i) and shift[i] must go on meaning the same wire until then.
            if (std::abs(fit - shift[static_cast<std::size_t>(i)]) <= 1.5) {
                keptAt.push_back(at[static_cast<std::size_t>(i)]);
                keptShift.push_back(shift[static_cast<std::size_t>(i)]);
            }
        }
        at.swap(keptAt);
        shift.swap(keptShift);
    }
    std::array<double, 20> bend{};
    double largest = 0;
    for (std::size_t k = 0; k < 20; ++k) {
        const double t = angles[k] * CV_PI / 180.0;
        // The curve is evaluated for all twenty wires, so those without a clear step or dropped as
        // outliers are moved with their neighbours.
        for (int j = 0; j < terms; ++j) bend[k] += coeffs.at<double>(j) * basis(t, j);
        largest = std::max(largest, std::abs(bend[k]));
    }
    // A standing wire's side alone moves the steps this much in an oblique view: no evidence of
    // a bent picture, and the even spacing through the ring is then the better guess.
    if (largest < config.bendMinDeg) return angles;
    const double reach = config.bendReachDeg;
    // Where no wire was measured the curve can swing beyond the searched range, so each move is
    // held within the reach. With a bend of 0.8, a wire at 22 degrees goes to 22.8.
    for (std::size_t k = 0; k < 20; ++k) angles[k] += std::clamp(bend[k], -reach, reach);
    return angles;
}

}  // namespace wire_processing
