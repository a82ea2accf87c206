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

#include "geometry_calibration.h"
#include "logging.h"
#include "wire_processing.h"

namespace orientation_processing {

namespace {

const char* const kDebugDir = "debug_frames/orientation_processing";

std::string cyan(const std::string& text) { return "\033[36m" + text + "\033[0m"; }
std::string cyan(int value) { return cyan(std::to_string(value)); }
std::string cyan(std::size_t value) { return cyan(std::to_string(value)); }
std::string cyan(double value) { return cyan(std::to_string(value)); }

std::string debugPath(const std::string& prefix, int cameraIndex) {
    return std::string(kDebugDir) + "/" + prefix + std::to_string(cameraIndex) + ".jpg";
}

cv::Point2f bullAsFloat(const DartboardCalibration& calib) {
    return cv::Point2f(static_cast<float>(calib.bullCenter.x), static_cast<float>(calib.bullCenter.y));
}

float distance(const cv::Point2f& a, const cv::Point2f& b) { return static_cast<float>(cv::norm(a - b)); }

// Band edges are larger ellipses, so they follow the perspective shift twice their extra scale.
cv::RotatedRect bandEdge(const cv::RotatedRect& outerDoubles, const cv::Point2f& perspectiveOffset, float scale) {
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

int wrapIndex(int index) { return index < 0 ? index + 20 : index; }

void writeOrientationDebug(const cv::Mat& debugFrame, const std::vector<ClipWire>& clipWires,
                           const DartboardCalibration& calib, const OrientationData& result) {
    cv::Mat drawing = debugFrame.clone();
    const cv::Point bull = calib.bullCenter;
    for (const auto& clip : clipWires) {
        cv::line(drawing, clip.first, clip.second, cv::Scalar(255, 0, 255), 2);
        cv::circle(drawing, clip.first, 5, cv::Scalar(255, 0, 255), -1);
    }
    if (result.wedge20WireIndex >= 0 && result.wedge20WireIndex < 20) {
        const cv::Point2f end = calib.wires.wireEndpoints[result.wedge20WireIndex];
        cv::line(drawing, bull, end, cv::Scalar(0, 0, 255), 3);
        cv::putText(drawing, "WEDGE 20", end + cv::Point2f(10, 0), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(0, 0, 255), 2);
    }
    const cv::Point southRef = bull + cv::Point(0, 100);
    cv::line(drawing, bull, southRef, cv::Scalar(128, 128, 128), 2);
    cv::putText(drawing, "SOUTH REF", southRef + cv::Point(5, 15), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(128, 128, 128), 1);
    if (result.southWireIndex >= 0 && result.southWireIndex < 20) {
        const cv::Point2f end = calib.wires.wireEndpoints[result.southWireIndex];
        cv::line(drawing, bull, end, cv::Scalar(0, 255, 0), 2);
        cv::putText(drawing, "SOUTH", end + cv::Point2f(10, 15), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(0, 255, 0), 2);
    }
    const std::string status = "CAM " + std::to_string(calib.camera_index) + ": " +
                               (result.isStarCamera ? "STAR" : "NON-STAR") + " | " +
                               positionName(result.cameraPosition) + " | WEDGE " +
                               std::to_string(result.wedgeNumber) + " | S:" + std::to_string(result.southWireIndex) +
                               " | W20:" + std::to_string(result.wedge20WireIndex);
    cv::putText(drawing, status, cv::Point(20, 40), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255, 255, 255), 2);
    cv::imwrite(debugPath("orientation_result_", calib.camera_index), drawing);
}

// Scores every rotation of the circular order and keeps the best only when it wins clearly:
// above minScore and ahead of the runner-up by minMargin; -1 otherwise.
template <typename ScoreOf>
int clearestRotation(ScoreOf scoreOf, double minScore, double minMargin, std::vector<float>* scores) {
    int best = -1;
    double bestScore = -std::numeric_limits<double>::infinity();
    double secondScore = bestScore;
    for (int w = 0; w < 20; ++w) {
        const double score = scoreOf(w);
        if (scores) (*scores)[static_cast<std::size_t>(w)] = static_cast<float>(score);
        if (score > bestScore) {
            secondScore = bestScore;
            bestScore = score;
            best = w;
        } else if (score > secondScore) {
            secondScore = score;
        }
    }
    if (best < 0 || bestScore < minScore || bestScore - secondScore < minMargin) return -1;
    return best;
}

}  // namespace

float angleFromSouth(const cv::Point2f& p, const cv::Point2f& c) {
    const float radians = std::atan2(p.x - c.x, p.y - c.y);
    float degrees = static_cast<float>(radians * 180 / CV_PI);
    if (degrees < 0) degrees += 360;
    return degrees;
}

cv::Mat createNumberRegionMask(const cv::Mat& frame, const DartboardCalibration& calib, bool enableDebug,
                               const OrientationParams& params) {
    LOG_DEBUG("1Creating number region mask for camera " + cyan(calib.camera_index));
    const cv::RotatedRect& outerDoubles = calib.ellipses.outerDoubleEllipse;
    const cv::Point2f perspectiveOffset(static_cast<float>(calib.ellipses.offsetX),
                                        static_cast<float>(calib.ellipses.offsetY));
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
    cv::ellipse(outerMask, dartboardBoundary, cv::Scalar(255), -1, cv::LINE_8);
    cv::ellipse(innerMask, dartboardInnerBoundary, cv::Scalar(255), -1, cv::LINE_8);
    cv::Mat numberRegionMask;
    cv::subtract(outerMask, innerMask, numberRegionMask);
    LOG_DEBUG("Number region mask created successfully");

    LOG_DEBUG("Preprocessing text region for camera " + cyan(calib.camera_index));
    cv::Mat numberRegion = cv::Mat::zeros(frame.size(), frame.type());
    frame.copyTo(numberRegion, numberRegionMask);
    cv::Mat grayRegion;
    cv::cvtColor(numberRegion, grayRegion, cv::COLOR_BGR2GRAY);
    cv::Mat brightMask;
    cv::threshold(grayRegion, brightMask, params.brightnessThreshold, 255, cv::THRESH_BINARY);
    cv::Mat brightRegion;
    grayRegion.copyTo(brightRegion, brightMask);
    cv::Mat enhancedGray;
    cv::createCLAHE(3.0, cv::Size(8, 8))->apply(brightRegion, enhancedGray);
    cv::Mat binaryTextMask;
    cv::threshold(enhancedGray, binaryTextMask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    LOG_DEBUG("Text preprocessing completed");

    if (enableDebug) {
        cv::imwrite(debugPath("number_region_", calib.camera_index), numberRegion);
        cv::imwrite(debugPath("bright_region_", calib.camera_index), brightRegion);
        cv::imwrite(debugPath("binary_text_", calib.camera_index), binaryTextMask);
    }
    return binaryTextMask;
}

std::vector<ClipWire> findClipWires(const cv::Mat& frame, const cv::Mat& mask, const DartboardCalibration& calib,
                                    bool enableDebug, const OrientationParams& params) {
    LOG_DEBUG("Finding clip wires for camera " + cyan(calib.camera_index));
    const cv::Point2f center = bullAsFloat(calib);
    const float extension = static_cast<float>(params.wireExtensionDistance);
    std::vector<ClipWire> clipWires;

    for (const cv::Point2f& wireEndpoint : calib.wires.wireEndpoints) {
        const cv::Point2f direction = wireEndpoint - center;
        const float length = static_cast<float>(cv::norm(direction));
        if (length <= 0.0f) continue;
        const cv::Point2f u = direction / length;
        const cv::Point2f extendedEnd = wireEndpoint + u * extension;

        bool rejected = false;
        for (int i = 1; i <= params.spiderSampleCount && !rejected; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(params.spiderSampleCount);
            const cv::Point2f samplePoint = wireEndpoint + u * (t * extension);
            if (samplePoint.x < 0 || samplePoint.y < 0 || samplePoint.x >= mask.cols || samplePoint.y >= mask.rows) {
                continue;
            }
            // cvRound rounds halves to even.
            const int px = cvRound(samplePoint.x);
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
        cv::imwrite(debugPath("clip_wires_", calib.camera_index), drawing);
    }

    if (clipWires.empty()) {
        LOG_ERROR("No clip wires found for camera " + cyan(calib.camera_index));
    } else {
        LOG_DEBUG("Found " + cyan(clipWires.size()) + " clip wires");
    }
    return clipWires;
}

OrientationData determineCameraPosition(const std::vector<ClipWire>& clipWires, const DartboardCalibration& calib) {
    LOG_DEBUG("=== DETERMINING CAMERA POSITION FOR CAMERA " + cyan(calib.camera_index) + " ===");
    const cv::Point2f c = bullAsFloat(calib);
    OrientationData result;
    result.camera_index = calib.camera_index;

    // Star test: four clip wires spaced unevenly around the bull.
    if (clipWires.size() == 4) {
        std::vector<float> angles;
        for (const auto& clip : clipWires) {
            if (distance(clip.first, c) > 0.0f) angles.push_back(angleFromSouth(clip.first, c));
        }
        if (angles.size() == 4) {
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
            result.isStarCamera = std::abs(avgDiff - 90.0f) < 15.0f && stdDev > 15.0f;
        }
    }

    // South wire: smallest angle from south; ties keep the lowest index.
    float minAngle = 360.0f;
    for (int k = 0; k < static_cast<int>(calib.wires.wireEndpoints.size()); ++k) {
        const cv::Point2f& end = calib.wires.wireEndpoints[k];
        if (distance(end, c) <= 0.0f) continue;
        const float angle = angleFromSouth(end, c);
        if (angle < minAngle) {
            minAngle = angle;
            result.southWireIndex = k;
            result.angleOffsetFromSouth = angle;
        }
    }

    if (result.isStarCamera) {
        result.cameraPosition = CameraPosition::MIDDLE;
        result.wedgeNumber = 6;
        result.wedge20WireIndex = wrapIndex(result.southWireIndex - 5);
    } else if (clipWires.size() == 4) {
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

    const std::string camera = "Camera " + cyan(calib.camera_index);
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
const std::array<int, 20> kBoardOrder = {20, 1, 18, 4, 13, 6, 10, 15, 2, 17, 3, 19, 7, 16, 8, 11, 14, 9, 12, 5};
}  // namespace

OrientationData processOrientation(const cv::Mat& frame, const cv::Mat& colorMask, const DartboardCalibration& calib,
                                   bool enableDebug, const OrientationParams& params) {
    (void)colorMask;
    LOG_DEBUG("STARTING ORIENTATION DETECTION for camera " + cyan(calib.camera_index));
    if (frame.empty()) {
        LOG_ERROR("Invalid input data for orientation detection");
        OrientationData result;
        result.camera_index = calib.camera_index;
        return result;
    }
    LOG_DEBUG("Available wire count: " + cyan(20));

    cv::Mat debugFrame;
    if (enableDebug) {
        debugFrame = frame.clone();
        std::error_code ignored;
        std::filesystem::create_directories(kDebugDir, ignored);
    }
    const cv::Mat binaryTextMask = createNumberRegionMask(frame, calib, enableDebug, params);
    const std::vector<ClipWire> clipWires = findClipWires(frame, binaryTextMask, calib, enableDebug, params);
    OrientationData result = determineCameraPosition(clipWires, calib);
    const bool byClips = isOriented(result);
    if (params.useNumbers && (!byClips || params.numbersOverruleClips)) {
        int wedge20 = params.numbersByProfile ? findWedge20ByNumbers(frame, calib, params) : -1;
        if (wedge20 < 0 && params.numbersDrawn) wedge20 = findWedge20ByDrawnNumbers(frame, calib, params);
        if (wedge20 >= 0 && !(byClips && wedge20 == result.wedge20WireIndex)) {
            result.wedge20WireIndex = wedge20;
            result.orientedByNumbers = true;
            if (result.southWireIndex >= 0) {
                result.wedgeNumber = kBoardOrder[static_cast<std::size_t>((result.southWireIndex - wedge20 + 20) % 20)];
            }
            LOG_DEBUG("Camera " + cyan(calib.camera_index) + " segment 20 from the numbers at wire " + cyan(wedge20));
        }
    }
    if (enableDebug) writeOrientationDebug(debugFrame, clipWires, calib, result);
    return result;
}

namespace {

// Column ink profile of a number as a plain stroke font draws it, and its width / height.
struct NumberGlyph {
    std::vector<float> columns;
    double aspect = 1.0;
};

const std::vector<NumberGlyph>& numberGlyphs() {
    static const std::vector<NumberGlyph> glyphs = [] {
        std::vector<NumberGlyph> out;
        for (const int n : kBoardOrder) {
            const std::string text = std::to_string(n);
            int baseline = 0;
            const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 2.0, 4, &baseline);
            cv::Mat patch(ts.height + 20, ts.width + 20, CV_8U, cv::Scalar(0));
            cv::putText(patch, text, {10, 10 + ts.height}, cv::FONT_HERSHEY_SIMPLEX, 2.0, 255, 4, cv::LINE_AA);
            const cv::Mat glyph = patch(cv::Rect(10, 10, ts.width, ts.height));
            NumberGlyph g;
            g.aspect = static_cast<double>(ts.width) / ts.height;
            for (int x = 0; x < glyph.cols; ++x) g.columns.push_back(static_cast<float>(cv::countNonZero(glyph.col(x))));
            out.push_back(g);
        }
        return out;
    }();
    return glyphs;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    if (saa <= 1e-12 || sbb <= 1e-12) return 0.0;
    return sab / std::sqrt(saa * sbb);
}

}  // namespace

namespace {

// What every numbers reader starts from: the board frame of the outer double ellipse and the
// bull, the picture in grey, and every wire's board angle in slot order (which is board order).
struct NumberBand {
    wire_processing::BoardFrame board;
    cv::Mat grey;
    std::array<double, 20> wireAngle{};
};

// False when the calibration or the picture gives nothing to read.
bool numberBandOf(const cv::Mat& frame, const DartboardCalibration& calib, NumberBand& band) {
    if (frame.empty() || !calib.ellipses.hasValidDoubles || !calib.wires.isValid) return false;
    band.board = wire_processing::BoardFrame::fromEllipse(calib.ellipses.outerDoubleEllipse,
                                                          cv::Point2d(calib.bullCenter.x, calib.bullCenter.y));
    if (!band.board.valid) return false;
    if (frame.channels() == 3) cv::cvtColor(frame, band.grey, cv::COLOR_BGR2GRAY);
    else band.grey = frame;
    if (band.grey.type() != CV_8UC1) return false;
    for (int k = 0; k < 20; ++k) {
        const cv::Point2f& e = calib.wires.wireEndpoints[static_cast<std::size_t>(k)];
        if (e == cv::Point2f(0.f, 0.f)) return false;
        double radius = 0;
        band.board.boardPolar(cv::Point2d(e.x, e.y), band.wireAngle[static_cast<std::size_t>(k)], radius);
    }
    return true;
}

}  // namespace

int findWedge20ByNumberShapes(const cv::Mat& frame, const DartboardCalibration& calib, const OrientationParams& params,
                              std::vector<float>* scores) {
    if (scores) scores->assign(20, 0.f);
    NumberBand numberBand;
    if (!numberBandOf(frame, calib, numberBand)) return -1;
    const wire_processing::BoardFrame& board = numberBand.board;
    const cv::Mat& grey = numberBand.grey;
    const std::array<double, 20>& wireAngle = numberBand.wireAngle;
    // Digits are thin bright strokes on the dark number ring; a top-hat keeps strokes and drops
    // wide bright surround (a wall, a lamp).
    cv::Mat strokes;
    cv::morphologyEx(grey, strokes, cv::MORPH_TOPHAT, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15)));

    // Unwrap a wide band; the digits' own rows are found from it.
    const int cols = 60;
    const double rowStep = 0.005;  // radius units per row
    const int rows =
        std::max(4, static_cast<int>((params.shapeSearchOuter - params.shapeSearchInner) / rowStep + 0.5));
    std::vector<float> band(static_cast<std::size_t>(20 * rows * cols), -1.f);
    auto at = [&](int k, int r, int c) -> float& {
        return band[static_cast<std::size_t>((k * rows + r) * cols + c)];
    };
    std::vector<uchar> values;
    for (int k = 0; k < 20; ++k) {
        const double start = wireAngle[static_cast<std::size_t>(k)];
        double span = wireAngle[static_cast<std::size_t>((k + 1) % 20)] - start;
        if (span < 0) span += 360.0;
        if (span < 12.0 || span > 24.0) continue;
        for (int r = 0; r < rows; ++r) {
            const double radius = params.shapeSearchInner + rowStep * (r + 0.5);
            for (int c = 0; c < cols; ++c) {
                const cv::Point2d p = board.imagePoint(start + span * (c + 0.5) / cols, radius);
                const int x = cvRound(p.x), y = cvRound(p.y);
                if (x < 0 || y < 0 || x >= grey.cols || y >= grey.rows) continue;
                const uchar v = strokes.at<uchar>(y, x);
                at(k, r, c) = v;
                values.push_back(v);
            }
        }
    }
    if (values.size() < 200) return -1;
    cv::Mat all(1, static_cast<int>(values.size()), CV_8UC1, values.data()), ignoredOut;
    const double inkLevel =
        std::max(20.0, cv::threshold(all, ignoredOut, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));

    // Rows by how much more ink the middle of the tiles holds than their edges: numbers stand
    // in the middle of their sectors, ring wires and surround do not care.
    std::vector<double> centred(static_cast<std::size_t>(rows), 0.0);
    for (int r = 0; r < rows; ++r) {
        double sum = 0;
        int seen = 0;
        for (int k = 0; k < 20; ++k) {
            int mid = 0, edge = 0, valid = 0;
            for (int c = 0; c < cols; ++c) {
                const float v = at(k, r, c);
                if (v < 0) continue;
                ++valid;
                const bool ink = v > inkLevel;
                if (c >= cols / 4 && c < cols - cols / 4) mid += ink;
                else edge += ink;
            }
            if (valid < cols) continue;
            sum += (mid - edge) / static_cast<double>(cols / 2);
            ++seen;
        }
        centred[static_cast<std::size_t>(r)] = seen > 0 ? sum / seen : 0.0;
    }
    int peak = 0;
    for (int r = 1; r < rows; ++r) {
        if (centred[static_cast<std::size_t>(r)] > centred[static_cast<std::size_t>(peak)]) peak = r;
    }
    int bestStart = -1, bestEnd = -1;
    if (centred[static_cast<std::size_t>(peak)] >= 0.05) {
        const double floor = 0.3 * centred[static_cast<std::size_t>(peak)];
        bestStart = bestEnd = peak;
        while (bestStart > 0 && centred[static_cast<std::size_t>(bestStart - 1)] >= floor) --bestStart;
        while (bestEnd + 1 < rows && centred[static_cast<std::size_t>(bestEnd + 1)] >= floor) ++bestEnd;
        if (bestEnd - bestStart + 1 < 5) bestStart = -1;
    }
    if (bestStart < 0) return -1;
    // A little room for the digits' tips.
    bestStart = std::max(0, bestStart - 1);
    bestEnd = std::min(rows - 1, bestEnd + 1);

    // Each visible number as a small ink picture (digit rows x tile columns).
    std::vector<int> tiles;
    std::vector<cv::Mat> inkTiles(20);
    std::array<double, 20> spanDeg{};
    for (int k = 0; k < 20; ++k) {
        double span = wireAngle[static_cast<std::size_t>((k + 1) % 20)] - wireAngle[static_cast<std::size_t>(k)];
        if (span < 0) span += 360.0;
        spanDeg[static_cast<std::size_t>(k)] = span;
        cv::Mat ink = cv::Mat::zeros(bestEnd - bestStart + 1, cols, CV_8UC1);
        bool complete = true;
        for (int r = bestStart; r <= bestEnd && complete; ++r) {
            int bright = 0;
            for (int c = 0; c < cols; ++c) {
                const float v = at(k, r, c);
                if (v < 0) {
                    complete = false;
                    break;
                }
                if (v > inkLevel) {
                    ++bright;
                    ink.at<uchar>(bestEnd - r, c) = 255;  // outer rows on top
                }
            }
            // A row bright across most of the tile is a ring wire wandering into the band.
            if (bright * 10 > cols * 6) ink.row(bestEnd - r).setTo(0);
        }
        if (!complete) continue;
        cv::morphologyEx(ink, ink, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, 2)));
        // Only strokes as tall as a good part of the band are digits; wire ends and specks go.
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
        cv::Mat digits = cv::Mat::zeros(ink.size(), CV_8UC1);
        for (int i = 1; i < n; ++i) {
            if (stats.at<int>(i, cv::CC_STAT_HEIGHT) * 10 >= ink.rows * 4) digits.setTo(255, labels == i);
        }
        ink = digits;
        if (cv::countNonZero(ink) < 6) continue;
        inkTiles[static_cast<std::size_t>(k)] = ink;
        tiles.push_back(k);
    }
    if (static_cast<int>(tiles.size()) < params.numbersMinTiles) return -1;
    // Shape: the ink's bounding box scaled to a fixed square, zero mean and unit length; the
    // box's true proportions are kept apart, so one digit and two still differ.
    const cv::Size shapeSize(20, 20);
    struct Shape {
        cv::Mat img;
        double aspect = 0;
    };
    auto shapeOf = [&](const cv::Mat& ink, double colScale, double rowScale) {
        Shape sh;
        std::vector<cv::Point> pts;
        cv::findNonZero(ink, pts);
        if (pts.empty()) return sh;
        const cv::Rect box = cv::boundingRect(pts);
        sh.aspect = box.width * colScale / std::max(1e-9, box.height * rowScale);
        cv::Mat f;
        cv::resize(ink(box), f, shapeSize, 0, 0, cv::INTER_AREA);
        f.convertTo(f, CV_32F);
        f -= cv::mean(f)[0];
        const double n = cv::norm(f);
        if (n > 1e-9) f /= n;
        sh.img = f;
        return sh;
    };
    static const std::vector<std::vector<Shape>> templates = [&] {
        std::vector<std::vector<Shape>> out;
        for (const int n : kBoardOrder) {
            std::vector<Shape> variants;
            for (const int thickness : {3, 6, 9}) {
                for (const double condensed : {0.6, 0.8, 1.0}) {
                    const std::string text = std::to_string(n);
                    int baseline = 0;
                    const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 2.0, thickness, &baseline);
                    cv::Mat patch(ts.height + 40, ts.width + 40, CV_8UC1, cv::Scalar(0));
                    cv::putText(patch, text, {20, 20 + ts.height}, cv::FONT_HERSHEY_SIMPLEX, 2.0, 255, thickness,
                                cv::LINE_AA);
                    cv::threshold(patch, patch, 127, 255, cv::THRESH_BINARY);
                    cv::resize(patch, patch, cv::Size(), condensed, 1.0, cv::INTER_AREA);
                    cv::threshold(patch, patch, 127, 255, cv::THRESH_BINARY);
                    variants.push_back(shapeOf(patch, 1.0, 1.0));
                }
            }
            out.push_back(variants);
        }
        return out;
    }();

    // Tile k against board position i: best over weights and both reading directions (numbers
    // on the lower half stand with their tops towards the bull).
    const double midRadius = params.shapeSearchInner + rowStep * (bestStart + bestEnd + 1) / 2.0;
    std::vector<std::array<double, 20>> match(20);
    for (const int k : tiles) {
        const cv::Mat& ink = inkTiles[static_cast<std::size_t>(k)];
        const double colScale = spanDeg[static_cast<std::size_t>(k)] / cols * CV_PI / 180.0 * midRadius;
        cv::Mat turned;
        cv::flip(ink, turned, -1);
        const Shape views[2] = {shapeOf(ink, colScale, rowStep), shapeOf(turned, colScale, rowStep)};
        for (int i = 0; i < 20; ++i) {
            double best = -2.0;
            for (const Shape& t : templates[static_cast<std::size_t>(i)]) {
                for (const Shape& v : views) {
                    if (v.img.empty() || t.img.empty()) continue;
                    const double ncc = v.img.dot(t.img);
                    const double s = ncc - 0.3 * std::abs(std::log(v.aspect / t.aspect));
                    best = std::max(best, s);
                }
            }
            match[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = best;
        }
    }

    // The fine shape is weak across fonts, but one digit against two is read reliably: score each
    // rotation mainly by how many tiles agree on the digit count (the pairs 10|15 and 11|14 break
    // the alternation), the shape only deciding between equals.
    std::array<int, 20> digitCount{};
    for (int i = 0; i < 20; ++i) digitCount[static_cast<std::size_t>(i)] = kBoardOrder[static_cast<std::size_t>(i)] >= 10 ? 2 : 1;
    std::vector<int> tileDigits(20, 0);
    for (const int k : tiles) {
        double one = -9, two = -9;
        for (int i = 0; i < 20; ++i) {
            const double m = match[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
            if (digitCount[static_cast<std::size_t>(i)] == 1) one = std::max(one, m);
            else two = std::max(two, m);
        }
        tileDigits[static_cast<std::size_t>(k)] = two > one ? 2 : 1;
    }
    return clearestRotation(
        [&](int w) {
            double agree = 0, shape = 0;
            for (const int k : tiles) {
                const std::size_t i = static_cast<std::size_t>((k - w + 20) % 20);
                agree += tileDigits[static_cast<std::size_t>(k)] == digitCount[i] ? 1.0 : -1.0;
                shape += match[static_cast<std::size_t>(k)][i];
            }
            return (agree + 0.5 * shape) / tiles.size();
        },
        params.shapeMinScore, params.shapeMinMargin, scores);
}

int findWedge20ByDrawnNumbers(const cv::Mat& frame, const DartboardCalibration& calib,
                                const OrientationParams& params, std::vector<float>* scores) {
    if (scores) scores->assign(20, 0.f);
    NumberBand numberBand;
    if (!numberBandOf(frame, calib, numberBand)) return -1;
    const wire_processing::BoardFrame& board = numberBand.board;
    const cv::Mat& grey = numberBand.grey;
    const std::array<double, 20>& wireAngle = numberBand.wireAngle;
    std::array<double, 20> tileAngle{};
    for (int k = 0; k < 20; ++k) {
        double span = wireAngle[static_cast<std::size_t>((k + 1) % 20)] - wireAngle[static_cast<std::size_t>(k)];
        if (span < 0) span += 360.0;
        if (span < 12.0 || span > 24.0) return -1;  // the wires are no board pattern
        tileAngle[static_cast<std::size_t>(k)] = wireAngle[static_cast<std::size_t>(k)] + span / 2.0;
    }

    // The board seen from the front: the frame resampled on the board's own disc (radius 1 at
    // the outer double edge), with a mask of what the camera saw.
    const double ppu = params.drawnPixelsPerUnit;
    const double reach = params.drawnBandOuter + 0.1;
    const int size = 2 * static_cast<int>(std::ceil(reach * ppu));
    const double half = size / 2.0;
    cv::Mat mapX(size, size, CV_32F), mapY(size, size, CV_32F);
    for (int y = 0; y < size; ++y) {
        float* mx = mapX.ptr<float>(y);
        float* my = mapY.ptr<float>(y);
        for (int x = 0; x < size; ++x) {
            const double bx = (x + 0.5 - half) / ppu, by = (y + 0.5 - half) / ppu;
            const double r = std::hypot(bx, by);
            if (r > reach || r < 0.9) {
                mx[x] = my[x] = -1.f;
                continue;
            }
            const cv::Point2d p = board.imagePoint(std::atan2(by, bx) * 180.0 / CV_PI, r);
            mx[x] = static_cast<float>(p.x);
            my[x] = static_cast<float>(p.y);
        }
    }
    cv::Mat front, seen;
    cv::remap(grey, front, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::remap(cv::Mat(grey.size(), CV_8UC1, cv::Scalar(255)), seen, mapX, mapY, cv::INTER_NEAREST,
              cv::BORDER_CONSTANT, cv::Scalar(0));
    // Light digits on the dark surround, whatever the exposure: local contrast, lightly blurred
    // so that the board's lettering and a drawn font meet halfway.
    cv::Mat frontF;
    front.convertTo(frontF, CV_32F);
    cv::Mat localMean;
    cv::blur(frontF, localMean, cv::Size(static_cast<int>(0.3 * ppu) | 1, static_cast<int>(0.3 * ppu) | 1));
    frontF -= localMean;
    cv::GaussianBlur(frontF, frontF, cv::Size(0, 0), 1.0);

    // Templates: each number drawn upright and centred on a blank canvas a little smaller than
    // a tile, at a few heights. The blank around it matters: a lone "1" must not fit inside "12",
    // and a stroke of a wire at the tile's edge must not pass for a "1". The number may sit a few
    // pixels off the sector's middle; several canvas margins are tried and their scores averaged,
    // so that no single guess of the lettering's size and place decides. Canvases smaller than
    // the taller templates clip them, which keeps the ring wire above the numbers out.
    const double rc = 0.5 * (params.drawnBandInner + params.drawnBandOuter);
    const int boxH = static_cast<int>(std::lround((params.drawnBandOuter - params.drawnBandInner) * ppu));
    const int boxW = static_cast<int>(std::lround(1.6 * boxH));
    const double heights[] = {0.8, 1.0, 1.25};
    std::vector<std::array<std::vector<cv::Mat>, 21>> templateSets;
    for (const auto& margin : params.drawnMargins) {
        const int across = static_cast<int>(std::lround(margin[0] * ppu));
        const int along = static_cast<int>(std::lround(margin[1] * ppu));
        if (boxH - 2 * across < 3 || boxW - 2 * along < 3) continue;
        std::array<std::vector<cv::Mat>, 21> templates;
        for (int n = 1; n <= 20; ++n) {
            for (const double h : heights) {
                const double heightPx = params.drawnDigitHeight * h * ppu;
                const double scale = heightPx / 22.0;  // FONT_HERSHEY_SIMPLEX digits are about 22 px at scale 1
                // Thin strokes: the boards' lettering is finer than the font's, and a thin template
                // still meets a bold digit, not the other way round.
                const int thickness = std::max(1, static_cast<int>(std::lround(heightPx / 12.0)));
                int baseline = 0;
                const std::string text = std::to_string(n);
                const cv::Size ts = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
                cv::Mat t(boxH - 2 * across, boxW - 2 * along, CV_8UC1, cv::Scalar(0));
                cv::putText(t, text, cv::Point((t.cols - ts.width) / 2, (t.rows + ts.height) / 2),
                            cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_AA);
                cv::Mat tf;
                t.convertTo(tf, CV_32F);
                cv::GaussianBlur(tf, tf, cv::Size(0, 0), 1.0);
                templates[static_cast<std::size_t>(n)].push_back(tf);
            }
        }
        templateSets.push_back(std::move(templates));
    }
    if (templateSets.empty()) return -1;

    // Each tile's band cut out with the board's outward direction up. The numbers stand along
    // their sectors: tops outward on the upper half of the board, tops inward on the lower half,
    // so a rotation only decides which number a tile holds and whether it is read turned round.
    std::array<cv::Mat, 20> patch;
    std::array<bool, 20> usable{};
    for (int k = 0; k < 20; ++k) {
        const double a = tileAngle[static_cast<std::size_t>(k)];
        // Digits squeezed into a few camera pixels (the near side of a steep view) say nothing.
        const double hPx = cv::norm(board.imagePoint(a, rc + 0.5 * params.drawnDigitHeight) -
                                    board.imagePoint(a, rc - 0.5 * params.drawnDigitHeight));
        const double wPx = cv::norm(board.imagePoint(a + 3.0, rc) - board.imagePoint(a - 3.0, rc));
        if (std::min(hPx, wPx) < params.drawnMinDigitPx) continue;
        const double t = a * CV_PI / 180.0;
        const cv::Point2f c(static_cast<float>(half + rc * ppu * std::cos(t)),
                            static_cast<float>(half + rc * ppu * std::sin(t)));
        cv::Mat rot = cv::getRotationMatrix2D(c, a + 90.0, 1.0);
        rot.at<double>(0, 2) += boxW / 2.0 - c.x;
        rot.at<double>(1, 2) += boxH / 2.0 - c.y;
        cv::Mat cut, cutSeen;
        cv::warpAffine(frontF, cut, rot, cv::Size(boxW, boxH), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::warpAffine(seen, cutSeen, rot, cv::Size(boxW, boxH), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        if (cv::countNonZero(cutSeen) < 0.98 * boxW * boxH) continue;
        patch[static_cast<std::size_t>(k)] = cut;
        usable[static_cast<std::size_t>(k)] = true;
    }
    // Score of every number, read both ways round, in every usable tile. The tiles are
    // independent, and these matches are most of the reader's time.
    std::vector<std::array<std::array<float, 2>, 21>> match(20);
    cv::parallel_for_(cv::Range(0, 20), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            if (!usable[static_cast<std::size_t>(k)]) continue;
            cv::Mat turned;
            cv::rotate(patch[static_cast<std::size_t>(k)], turned, cv::ROTATE_180);
            for (int n = 1; n <= 20; ++n) {
                for (int way = 0; way < 2; ++way) {
                    const cv::Mat& p = way == 0 ? patch[static_cast<std::size_t>(k)] : turned;
                    float total = 0.f;
                    for (const auto& templates : templateSets) {
                        float best = -1.f;
                        for (const cv::Mat& tpl : templates[static_cast<std::size_t>(n)]) {
                            cv::Mat result;
                            cv::matchTemplate(p, tpl, result, cv::TM_CCOEFF_NORMED);
                            double maxVal = 0;
                            cv::minMaxLoc(result, nullptr, &maxVal);
                            best = std::max(best, static_cast<float>(maxVal));
                        }
                        total += best;
                    }
                    match[static_cast<std::size_t>(k)][static_cast<std::size_t>(n)][static_cast<std::size_t>(way)] =
                        total / static_cast<float>(templateSets.size());
                }
            }
        }
    });
    std::vector<std::array<float, 20>> tileScore(20);
    for (int w = 0; w < 20; ++w) {
        for (int j = 0; j < 20; ++j) {
            const int k = (w + j) % 20;
            const bool upper = std::cos(18.0 * j * CV_PI / 180.0) >= -1e-9;
            tileScore[static_cast<std::size_t>(w)][static_cast<std::size_t>(j)] =
                usable[static_cast<std::size_t>(k)]
                    ? match[static_cast<std::size_t>(k)][static_cast<std::size_t>(kBoardOrder[static_cast<std::size_t>(j)])]
                           [upper ? 0 : 1]
                    : 0.f;
        }
    }
    // A tile's scores are taken relative to its own mean over the rotations, so a logo or a glare
    // that matches anything counts no more than a plain tile.
    std::array<double, 20> mean{};
    int usableTiles = 0;
    for (int k = 0; k < 20; ++k) {
        if (!usable[static_cast<std::size_t>(k)]) continue;
        ++usableTiles;
        double sum = 0;
        for (int v = 0; v < 20; ++v) sum += tileScore[static_cast<std::size_t>(v)][static_cast<std::size_t>((k - v + 20) % 20)];
        mean[static_cast<std::size_t>(k)] = sum / 20.0;
    }
    if (usableTiles < params.numbersMinTiles) return -1;
    std::vector<float> all(20, 0.f);
    const int best = clearestRotation(
        [&](int w) {
            double sum = 0;
            for (int k = 0; k < 20; ++k) {
                if (!usable[static_cast<std::size_t>(k)]) continue;
                const std::size_t j = static_cast<std::size_t>((k - w + 20) % 20);
                sum += (tileScore[static_cast<std::size_t>(w)][j] - mean[static_cast<std::size_t>(k)]);
            }
            return sum / usableTiles;
        },
        params.drawnMinScore, 0.0, &all);
    if (scores) *scores = all;
    if (best < 0) return -1;
    // The lead is judged against the winner's own score: these scores are small, and a wrong
    // rotation wins, when it does, by a hair.
    std::vector<float> sorted = all;
    std::sort(sorted.rbegin(), sorted.rend());
    return sorted[0] - sorted[1] >= params.drawnMinLead * sorted[0] ? best : -1;
}

int findWedge20ByNumbers(const cv::Mat& frame, const DartboardCalibration& calib, const OrientationParams& params,
                         std::vector<float>* scores) {
    if (params.numbersByShape) return findWedge20ByNumberShapes(frame, calib, params, scores);
    if (scores) scores->assign(20, 0.f);
    NumberBand numberBand;
    if (!numberBandOf(frame, calib, numberBand)) return -1;
    const wire_processing::BoardFrame& board = numberBand.board;
    const cv::Mat& grey = numberBand.grey;
    const std::array<double, 20>& wireAngle = numberBand.wireAngle;

    // Unwrap the band: per tile, columns across the sector and rows across the digits.
    const int cols = 36, rows = 14;
    std::vector<std::vector<float>> band(20 * rows, std::vector<float>(cols, -1.f));
    std::vector<float> values;
    for (int k = 0; k < 20; ++k) {
        const double start = wireAngle[static_cast<std::size_t>(k)];
        double span = wireAngle[static_cast<std::size_t>((k + 1) % 20)] - start;
        if (span < 0) span += 360.0;
        if (span < 12.0 || span > 24.0) continue;  // not a sector: leave the tile out
        for (int r = 0; r < rows; ++r) {
            const double radius =
                params.numberBandInner + (params.numberBandOuter - params.numberBandInner) * (r + 0.5) / rows;
            for (int c = 0; c < cols; ++c) {
                const cv::Point2d p = board.imagePoint(start + span * (c + 0.5) / cols, radius);
                const int x = cvRound(p.x), y = cvRound(p.y);
                if (x < 0 || y < 0 || x >= grey.cols || y >= grey.rows) continue;
                const float v = grey.at<uchar>(y, x);
                band[static_cast<std::size_t>(k * rows + r)][static_cast<std::size_t>(c)] = v;
                values.push_back(v);
            }
        }
    }
    if (values.size() < 100) return -1;
    cv::Mat all(1, static_cast<int>(values.size()), CV_32F, values.data());
    cv::Mat all8, ignoredOut;
    all.convertTo(all8, CV_8U);
    const double inkLevel = cv::threshold(all8, ignoredOut, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);

    // Rows bright all round are a ring wire, not digits.
    std::vector<bool> ringRow(rows, false);
    for (int r = 0; r < rows; ++r) {
        int bright = 0, seen = 0;
        for (int k = 0; k < 20; ++k) {
            for (const float v : band[static_cast<std::size_t>(k * rows + r)]) {
                if (v < 0) continue;
                ++seen;
                if (v > inkLevel) ++bright;
            }
        }
        ringRow[static_cast<std::size_t>(r)] = seen > 0 && bright * 2 > seen;
    }

    std::vector<int> tiles;
    std::vector<std::vector<float>> profiles(20, std::vector<float>(cols, 0.f));
    for (int k = 0; k < 20; ++k) {
        int missing = 0, ink = 0;
        for (int r = 0; r < rows; ++r) {
            if (ringRow[static_cast<std::size_t>(r)]) continue;
            for (int c = 0; c < cols; ++c) {
                const float v = band[static_cast<std::size_t>(k * rows + r)][static_cast<std::size_t>(c)];
                if (v < 0) {
                    ++missing;
                } else if (v > inkLevel) {
                    profiles[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] += 1.f;
                    ++ink;
                }
            }
        }
        if (missing == 0 && ink > 0) tiles.push_back(k);
    }
    if (static_cast<int>(tiles.size()) < params.numbersMinTiles) return -1;

    // Template profile of a number in a tile, mirrored where the digits stand with their tops inwards.
    const std::vector<NumberGlyph>& glyphs = numberGlyphs();
    auto expected = [&](int order) {
        const NumberGlyph& g = glyphs[static_cast<std::size_t>(order)];
        const double width = g.aspect * params.numberHeightShare * 180.0 / CV_PI;  // degrees
        const bool upper = std::cos(18.0 * order * CV_PI / 180.0) >= -1e-9;
        std::vector<float> out(cols, 0.f);
        for (int c = 0; c < cols; ++c) {
            const double angle = 18.0 * (c + 0.5) / cols;
            double s = (angle - (9.0 - width / 2.0)) / width;
            if (s < 0.0 || s >= 1.0) continue;
            if (!upper) s = 1.0 - s;
            const int index = std::min(static_cast<int>(s * g.columns.size()), static_cast<int>(g.columns.size()) - 1);
            out[static_cast<std::size_t>(c)] = g.columns[static_cast<std::size_t>(index)];
        }
        return out;
    };
    std::vector<std::vector<float>> templates;
    for (int i = 0; i < 20; ++i) templates.push_back(expected(i));

    return clearestRotation(
        [&](int w) {
            double sum = 0;
            for (const int k : tiles) {
                sum += correlation(profiles[static_cast<std::size_t>(k)],
                                   templates[static_cast<std::size_t>((k - w + 20) % 20)]);
            }
            return sum / tiles.size();
        },
        params.numbersMinScore, params.numbersMinMargin, scores);
}

}  // namespace orientation_processing
