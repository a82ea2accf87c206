/*
 * Works out which wire begins segment 20 in a camera's picture, and so how the board is turned in
 * it. The ring just outside the doubles is reduced to a black and white picture of its lettering;
 * wires that can be prolonged across it without meeting white become the clip wires, and their
 * layout around the bull tells the camera's place. That reading and the wire nearest south give
 * the index of 20, which the numbers readers may then replace, depending on the parameters. Every
 * step works from the same ring fit and wire endpoints, and wire indices count in board order, so
 * segments are found by adding or subtracting places modulo 20.
 */
#include "orientation_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"
#include "logging.h"
#include "wire_processing.h"

namespace orientation_processing {

namespace {

const char* const kDebugDir = "debug_frames/orientation_processing";

// The escape codes switch the terminal to cyan and then reset it, so text joined on afterwards
// keeps its normal colour. The number overloads go through std::to_string, which gives a double
// six decimals: 1.5 prints as 1.500000.
std::string cyan(const std::string& text) { return "\033[36m" + text + "\033[0m"; }
std::string cyan(int value) { return cyan(std::to_string(value)); }
std::string cyan(std::size_t value) { return cyan(std::to_string(value)); }
std::string cyan(double value) { return cyan(std::to_string(value)); }

// The prefix brings its own trailing underscore: "clip_wires_" with camera 2 ends in
// clip_wires_2.jpg. The name holds no frame counter, so each run overwrites the camera's previous
// picture.
std::string debugPath(const std::string& prefix, int cameraIndex) {
    return std::string(kDebugDir) + "/" + prefix + std::to_string(cameraIndex) + ".jpg";
}

float distance(const cv::Point2f& a, const cv::Point2f& b) { return static_cast<float>(cv::norm(a - b)); }

// Band edges are larger ellipses, so they follow the perspective shift twice their extra scale.
cv::RotatedRect bandEdge(const cv::RotatedRect& outerDoubles, const cv::Point2f& perspectiveOffset, float scale) {
    // At scale 1 the shift is 0 and the edge is the doubles ellipse itself. At scale 1.2 the shift
    // is 0.4, so an offset of (5, 0) moves the centre 2 px to the right while both axes grow by a
    // fifth.
    const float shift = 2.0f * (scale - 1.0f);
    return cv::RotatedRect(outerDoubles.center + perspectiveOffset * shift,
                           cv::Size2f(outerDoubles.size.width * scale, outerDoubles.size.height * scale),
                           outerDoubles.angle);
}

const char* positionName(CameraPosition position) {
    switch (position) {
        case CameraPosition::MIDDLE: return "MIDDLE";
        case CameraPosition::BOTTOM: return "BOTTOM";
        case CameraPosition::TOP: return "TOP";
        default: return "UNKNOWN";
    }
}

// Adds a single turn, which is enough for the callers here: they take at most 18 from a wire
// index, so index 0 gives -18 and wraps to 2.
int wrapIndex(int index) { return index < 0 ? index + 20 : index; }

void writeOrientationDebug(const cv::Mat& debugFrame, const std::vector<ClipWire>& clipWires,
                           const ellipse_processing::RingFit& ringFit, const wire_processing::WireData& wires,
                           const OrientationData& result) {
    // Drawn on a copy, so the caller's frame keeps its pixels.
    cv::Mat drawing = debugFrame.clone();
    const cv::Point bull = ringFit.bull;
    for (const auto& clip : clipWires) {
        cv::line(drawing, clip.first, clip.second, cv::Scalar(255, 0, 255), 2);
        cv::circle(drawing, clip.first, 5, cv::Scalar(255, 0, 255), -1);
    }
    // An index outside 0 to 19 stands for no wire; the check keeps it from being used to read
    // wireEndpoints, and the label is simply left out.
    if (result.wedge20WireIndex >= 0 && result.wedge20WireIndex < 20) {
        const cv::Point2f end = wires.wireEndpoints[result.wedge20WireIndex];
        cv::line(drawing, bull, end, cv::Scalar(0, 0, 255), 3);
        cv::putText(drawing, "WEDGE 20", end + cv::Point2f(10, 0), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(0, 0, 255), 2);
    }
    // Image y grows downwards, so adding 100 to y points straight down. This grey line is the zero
    // direction of angleFromSouth, against which the green south wire can be compared.
    const cv::Point southRef = bull + cv::Point(0, 100);
    cv::line(drawing, bull, southRef, cv::Scalar(128, 128, 128), 2);
    cv::putText(drawing, "SOUTH REF", southRef + cv::Point(5, 15), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(128, 128, 128), 1);
    if (result.southWireIndex >= 0 && result.southWireIndex < 20) {
        const cv::Point2f end = wires.wireEndpoints[result.southWireIndex];
        cv::line(drawing, bull, end, cv::Scalar(0, 255, 0), 2);
        cv::putText(drawing, "SOUTH", end + cv::Point2f(10, 15), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(0, 255, 0), 2);
    }
    const std::string status =
        "CAM " + std::to_string(ringFit.cameraIndex) + ": " + (result.isStarCamera ? "STAR" : "NON-STAR") + " | " +
        positionName(result.cameraPosition) + " | WEDGE " + std::to_string(result.wedgeNumber) +
        " | S:" + std::to_string(result.southWireIndex) + " | W20:" + std::to_string(result.wedge20WireIndex);
    cv::putText(drawing, status, cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255, 255, 255), 2);
    cv::imwrite(debugPath("orientation_result_", ringFit.cameraIndex), drawing);
}

}  // namespace

// Passing x before y to atan2 puts zero straight down instead of to the right. With image y
// growing downwards, a point to the right of c gives 90, one above it 180, and one to the left
// -90, which becomes 270. Where p equals c the result is 0, the same as true south, so callers
// drop such points first.
float angleFromSouth(const cv::Point2f& p, const cv::Point2f& c) {
    const float radians = std::atan2(p.x - c.x, p.y - c.y);
    float degrees = static_cast<float>(radians * 180 / CV_PI);
    if (degrees < 0) degrees += 360;
    return degrees;
}

// Returns a mask of the frame's size, white where lettering is found between the two band edges.
// The frame must be in colour, because the grey conversion below does not accept a single channel.
cv::Mat createNumberRegionMask(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit, bool enableDebug,
                               const OrientationParams& params) {
    LOG_DEBUG("1Creating number region mask for camera " + cyan(ringFit.cameraIndex));
    const cv::RotatedRect& outerDoubles = ringFit.ellipses.outerDoubleEllipse;
    const cv::Point2f perspectiveOffset(static_cast<float>(ringFit.ellipses.offsetX),
                                        static_cast<float>(ringFit.ellipses.offsetY));
    const std::string offsetLine = "Perspective offset: (" + cyan(static_cast<double>(perspectiveOffset.x)) + "," +
                                   cyan(static_cast<double>(perspectiveOffset.y)) + ")";

    const cv::RotatedRect dartboardBoundary = bandEdge(outerDoubles, perspectiveOffset, params.boundryScaleFactor);
    LOG_DEBUG(offsetLine);
    LOG_DEBUG("Dartboard outer boundary center: (" + cyan(static_cast<double>(dartboardBoundary.center.x)) + "," +
              cyan(static_cast<double>(dartboardBoundary.center.y)) + ")");
    const cv::RotatedRect dartboardInnerBoundary =
        bandEdge(outerDoubles, perspectiveOffset, params.innerBoundryScaleFactor);
    LOG_DEBUG(offsetLine);
    LOG_DEBUG("Dartboard inner boundary center: (" + cyan(static_cast<double>(dartboardInnerBoundary.center.x)) +
              "," + cyan(static_cast<double>(dartboardInnerBoundary.center.y)) + ")");

    cv::Mat outerMask = cv::Mat::zeros(frame.size(), CV_8UC1);
    cv::Mat innerMask = cv::Mat::zeros(frame.size(), CV_8UC1);
    // Thickness -1 fills the ellipse, and LINE_8 draws without smoothing, so both masks hold only
    // 0 and 255.
    cv::ellipse(outerMask, dartboardBoundary, cv::Scalar(255), -1, cv::LINE_8);
    cv::ellipse(innerMask, dartboardInnerBoundary, cv::Scalar(255), -1, cv::LINE_8);
    cv::Mat numberRegionMask;
    // The subtraction saturates at 0, so a pixel covered by the inner ellipse alone turns black
    // instead of wrapping round to a bright value.
    cv::subtract(outerMask, innerMask, numberRegionMask);
    LOG_DEBUG("Number region mask created successfully");

    LOG_DEBUG("Preprocessing text region for camera " + cyan(ringFit.cameraIndex));
    cv::Mat numberRegion = cv::Mat::zeros(frame.size(), frame.type());
    frame.copyTo(numberRegion, numberRegionMask);
    cv::Mat grayRegion;
    cv::cvtColor(numberRegion, grayRegion, cv::COLOR_BGR2GRAY);
    cv::Mat brightMask;
    // A fixed cut comes first, to take dark surround out before the contrast is stretched;
    // otherwise its faint texture would be amplified along with the digits.
    cv::threshold(grayRegion, brightMask, params.brightnessThreshold, 255, cv::THRESH_BINARY);
    cv::Mat brightRegion;
    // brightRegion is still empty here, so copyTo allocates it filled with zeros and pixels
    // outside the mask are black.
    grayRegion.copyTo(brightRegion, brightMask);
    cv::Mat enhancedGray;
    // Contrast is raised separately in each cell of an 8 x 8 grid, so digits in a dim part of the
    // ring gain as well as those under the lamp. The limit of 3.0 holds back the gain in flat
    // cells.
    cv::createCLAHE(3.0, cv::Size(8, 8))->apply(brightRegion, enhancedGray);
    cv::Mat binaryTextMask;
    // With the Otsu flag the given threshold of 0 is ignored and the level is taken from the
    // picture's own histogram. The output is 0 or 255, which findClipWires splits at 128.
    cv::threshold(enhancedGray, binaryTextMask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    LOG_DEBUG("Text preprocessing completed");

    if (enableDebug) {
        cv::imwrite(debugPath("number_region_", ringFit.cameraIndex), numberRegion);
        cv::imwrite(debugPath("bright_region_", ringFit.cameraIndex), brightRegion);
        cv::imwrite(debugPath("binary_text_", ringFit.cameraIndex), binaryTextMask);
    }
    return binaryTextMask;
}

// Walks outwards from each wire endpoint, along the line from the bull, and keeps the wire only if
// no sample lands on white in the mask. A wire between two numbers therefore stays a candidate as
// long as nothing bright lies on its prolongation. Each result pairs the endpoint with the
// extended end, in wire order.
std::vector<ClipWire> findClipWires(const cv::Mat& frame, const cv::Mat& mask,
                                    const ellipse_processing::RingFit& ringFit, const wire_processing::WireData& wires,
                                    bool enableDebug, const OrientationParams& params) {
    LOG_DEBUG("Finding clip wires for camera " + cyan(ringFit.cameraIndex));
    const cv::Point2f center = ringFit.bullF();
    const float extension = static_cast<float>(params.wireExtensionDistance);
    std::vector<ClipWire> clipWires;

    for (const cv::Point2f& wireEndpoint : wires.wireEndpoints) {
        const cv::Point2f direction = wireEndpoint - center;
        const float length = static_cast<float>(cv::norm(direction));
        // An endpoint on the bull has no direction, and dividing by its length would give no
        // usable unit vector.
        if (length <= 0.0f) continue;
        const cv::Point2f u = direction / length;
        const cv::Point2f extendedEnd = wireEndpoint + u * extension;

        bool rejected = false;
        // Counting from 1 leaves out the endpoint itself and includes the far end: 10 samples over
        // 50 px fall at 5, 10, up to 50 px. The loop stops at the first white hit.
        for (int i = 1; i <= params.spiderSampleCount && !rejected; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(params.spiderSampleCount);
            const cv::Point2f samplePoint = wireEndpoint + u * (t * extension);
            // Samples outside the picture are skipped and do not count against the wire.
            if (samplePoint.x < 0 || samplePoint.y < 0 || samplePoint.x >= mask.cols || samplePoint.y >= mask.rows) {
                continue;
            }
            // cvRound rounds halves to even.
            const int px = cvRound(samplePoint.x);
            // Rounding can step over the edge that the test above allowed: in a mask 640 wide, x =
            // 639.7 passes but rounds to 640. The second test keeps at() within the image.
            const int py = cvRound(samplePoint.y);
            if (px < 0 || py < 0 || px >= mask.cols || py >= mask.rows) continue;
            if (mask.at<uchar>(py, px) > 128) rejected = true;
        }
        if (rejected) continue;
        clipWires.emplace_back(wireEndpoint, extendedEnd);
        LOG_DEBUG("Found clip wire at (" + cyan(static_cast<double>(wireEndpoint.x)) + "," +
                  cyan(static_cast<double>(wireEndpoint.y)) + ")");
    }

    if (enableDebug) {
        cv::Mat drawing = frame.clone();
        for (const auto& clip : clipWires) {
            cv::line(drawing, clip.first, clip.second, cv::Scalar(255, 0, 255), 2);
            cv::circle(drawing, clip.first, 5, cv::Scalar(255, 0, 255), -1);
        }
        cv::imwrite(debugPath("clip_wires_", ringFit.cameraIndex), drawing);
    }

    if (clipWires.empty()) {
        LOG_ERROR("No clip wires found for camera " + cyan(ringFit.cameraIndex));
    } else {
        LOG_DEBUG("Found " + cyan(clipWires.size()) + " clip wires");
    }
    return clipWires;
}

// Reads the camera's place from the layout of exactly four clip wires, and the south wire from all
// wires. With another number of clips the south wire is still set, while position and segment 20
// keep the values OrientationData starts with.
OrientationData determineCameraPosition(const std::vector<ClipWire>& clipWires,
                                        const ellipse_processing::RingFit& ringFit,
                                        const wire_processing::WireData& wires) {
    LOG_DEBUG("=== DETERMINING CAMERA POSITION FOR CAMERA " + cyan(ringFit.cameraIndex) + " ===");
    const cv::Point2f c = ringFit.bullF();
    OrientationData result;
    result.camera_index = ringFit.cameraIndex;

    // Star test: four clip wires spaced unevenly around the bull.
    if (clipWires.size() == 4) {
        std::vector<float> angles;
        for (const auto& clip : clipWires) {
            if (distance(clip.first, c) > 0.0f) angles.push_back(angleFromSouth(clip.first, c));
        }
        if (angles.size() == 4) {
            // Sorting makes neighbours in the array neighbours around the bull, and the last gap
            // closes the circle past 360: angles 10, 100, 190 and 280 give 360 + 10 - 280 = 90.
            std::sort(angles.begin(), angles.end());
            const float angleDiffs[4] = {angles[1] - angles[0], angles[2] - angles[1], angles[3] - angles[2],
                                         360 + angles[0] - angles[3]};
            float sum = 0.0f;
            for (float d : angleDiffs) sum += d;
            const float avgDiff = sum * 0.25f;
            float squares = 0.0f;
            for (float d : angleDiffs) squares += (d - avgDiff) * (d - avgDiff);
            const float variance = squares * 0.25f;
            const float stdDev = std::sqrt(variance);
            // Four gaps that close a circle average 90 up to rounding, so the spread decides. Gaps
            // of 60, 120, 60, 120 deviate by 30 and make a star camera; 80, 100, 80, 100 deviate
            // by 10 and do not.
            result.isStarCamera = std::abs(avgDiff - 90.0f) < 15.0f && stdDev > 15.0f;
        }
    }

    // South wire: smallest angle from south; ties keep the lowest index.
    float minAngle = 360.0f;
    // Angles grow in one direction only, from straight down towards the right of the picture. A
    // wire slightly left of south reads close to 360 and loses to one 10 degrees to the right.
    for (int k = 0; k < static_cast<int>(wires.wireEndpoints.size()); ++k) {
        const cv::Point2f& end = wires.wireEndpoints[k];
        if (distance(end, c) <= 0.0f) continue;
        const float angle = angleFromSouth(end, c);
        if (angle < minAngle) {
            minAngle = angle;
            result.southWireIndex = k;
            result.angleOffsetFromSouth = angle;
        }
    }

    // Each place fixes the segment that starts at the south wire. On a standard board 6, 12 and 7
    // stand 5, 18 and 12 places clockwise from 20, so going back that many wires reaches 20: a
    // star camera with south wire 3 gives -2, wrapped to 18. A segment number and its step must
    // change together.
    if (result.isStarCamera) {
        result.cameraPosition = CameraPosition::MIDDLE;
        result.wedgeNumber = 6;
        result.wedge20WireIndex = wrapIndex(result.southWireIndex - 5);
    } else if (clipWires.size() == 4) {
        // The cross product reduces to minus the horizontal part of the unit direction, so a
        // negative mean says the clips lie mostly to the right of the bull. Horizontal parts of
        // 0.6, 0.6, -0.2 and -0.2 average to -0.2, which reads as TOP; a mean of exactly 0 goes to
        // BOTTOM.
        float sum = 0.0f;
        int validClipWires = 0;
        for (const auto& clip : clipWires) {
            const cv::Point2f& p = clip.first;
            const float L = distance(p, c);
            if (L <= 0.0f) continue;
            // Cross product of straight down (0, 1) with the clip wire's unit direction.
            sum += 0 * (p.y - c.y) / L - 1 * (p.x - c.x) / L;
            ++validClipWires;
        }
        if (validClipWires > 0) {
            result.avgClipWireCrossProduct = sum / static_cast<float>(validClipWires);
            if (result.avgClipWireCrossProduct < 0.0f) {
                result.cameraPosition = CameraPosition::TOP;
                result.wedgeNumber = 12;
                result.wedge20WireIndex = wrapIndex(result.southWireIndex - 18);
            } else {
                result.cameraPosition = CameraPosition::BOTTOM;
                result.wedgeNumber = 7;
                result.wedge20WireIndex = wrapIndex(result.southWireIndex - 12);
            }
        }
    }

    const std::string camera = "Camera " + cyan(ringFit.cameraIndex);
    LOG_DEBUG(camera + " Position: " + positionName(result.cameraPosition));
    LOG_DEBUG(camera + " Wedge Number: " + cyan(result.wedgeNumber));
    LOG_DEBUG(camera + " South Wire Index: " + cyan(result.southWireIndex));
    LOG_DEBUG(camera + " Wedge 20 Wire Index: " + cyan(result.wedge20WireIndex));
    LOG_DEBUG(camera + " Angle Offset: " + cyan(static_cast<double>(result.angleOffsetFromSouth)) + "°");
    LOG_DEBUG("=== END CAMERA POSITION DETERMINATION ===");
    return result;
}

namespace {
// Sector numbers clockwise from 20.
using board_geometry::kSectorOrder;
}  // namespace

// The clip wires are always read first, even when the numbers are to decide: the reading supplies
// the south wire that the segment number is derived from, and it stands when the numbers readers
// return -1.
OrientationData processOrientation(const cv::Mat& frame, const cv::Mat& colorMask,
                                   const ellipse_processing::RingFit& ringFit, const wire_processing::WireData& wires,
                                   bool enableDebug, const OrientationParams& params) {
    (void)colorMask;
    LOG_DEBUG("STARTING ORIENTATION DETECTION for camera " + cyan(ringFit.cameraIndex));
    // Must come before the mask is made, since OpenCV's colour conversion throws on an empty
    // image. The result returned carries only the camera index.
    if (frame.empty()) {
        LOG_ERROR("Invalid input data for orientation detection");
        OrientationData result;
        result.camera_index = ringFit.cameraIndex;
        return result;
    }
    LOG_DEBUG("Available wire count: " + cyan(20));

    cv::Mat debugFrame;
    if (enableDebug) {
        debugFrame = frame.clone();
        std::error_code ignored;
        // imwrite does not create folders, so this has to run before the first step that writes a
        // picture. The error_code overload keeps a failure here from throwing and ending the
        // detection.
        std::filesystem::create_directories(kDebugDir, ignored);
    }
    const cv::Mat binaryTextMask = createNumberRegionMask(frame, ringFit, enableDebug, params);
    const std::vector<ClipWire> clipWires = findClipWires(frame, binaryTextMask, ringFit, wires, enableDebug, params);
    OrientationData result = determineCameraPosition(clipWires, ringFit, wires);
    // Noted before the numbers are read, because wedge20WireIndex may be overwritten below.
    const bool byClips = isOriented(result);
    using Segment20 = OrientationParams::Segment20;
    if (params.segment20 != Segment20::ClipWires) {
        const bool byProfile =
            params.segment20 == Segment20::NumbersByProfile || params.segment20 == Segment20::Numbers;
        const bool drawn = params.segment20 == Segment20::DrawnNumbers || params.segment20 == Segment20::Numbers;
        // Under Numbers both readers are allowed, and the drawn one runs only if the profile gave
        // no clear answer. The other two settings use one reader each.
        int wedge20 = byProfile ? findWedge20ByNumberProfile(frame, ringFit, wires, params) : -1;
        if (wedge20 < 0 && drawn) wedge20 = findWedge20ByDrawnNumbers(frame, ringFit, wires, params);
        // When the numbers agree with a valid clip reading nothing changes, and orientedByNumbers
        // is not set. On a disagreement the numbers win, while cameraPosition keeps what the clips
        // said.
        if (wedge20 >= 0 && !(byClips && wedge20 == result.wedge20WireIndex)) {
            result.wedge20WireIndex = wedge20;
            result.orientedByNumbers = true;
            if (result.southWireIndex >= 0) {
                // Counts the places from 20 to the south wire; adding 20 keeps the remainder from
                // going negative. South wire 2 with 20 at wire 15 gives (2 - 15 + 20) % 20 = 7,
                // which is segment 15 on a standard board.
                result.wedgeNumber = kSectorOrder[static_cast<std::size_t>((result.southWireIndex - wedge20 + 20) % 20)];
            }
            LOG_DEBUG("Camera " + cyan(ringFit.cameraIndex) + " segment 20 from the numbers at wire " + cyan(wedge20));
        }
    }
    if (enableDebug) writeOrientationDebug(debugFrame, clipWires, ringFit, wires, result);
    return result;
}

}  // namespace orientation_processing
