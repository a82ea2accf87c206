#include "dart_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "debug.h"
#include "logging.h"

namespace dart_processing {

std::vector<DartBoardState> previous_states(3, CLEAN);
DartBoardState best_previous_state = CLEAN;
bool initialized = false;
bool collecting_frames = false;
std::vector<cv::Mat> accumulated_frames;
int frames_collected = 0;
std::vector<cv::Mat> working_backgrounds;
std::unique_ptr<streamer> dart_diff_streamer;
std::unique_ptr<streamer> dart_thresh_streamer;
std::unique_ptr<streamer> dart_thresh_diff_streamer;
std::unique_ptr<streamer> dart_tip_streamer;

namespace {
// Light-proof judging only: running colour sums of the collection, and each camera's colour
// picture after its last dart (the colour twins of accumulated_frames and working_backgrounds).
std::vector<cv::Mat> accumulated_colour;
std::vector<cv::Mat> working_colour;
}  // namespace

namespace {

// Change at or above this share of the picture (percent) means at least one dart.
constexpr double kDartChangePercent = 0.22;
// Pieces outside this area range (square pixels, exclusive) are noise or a hand.
constexpr double kMinPieceArea = 400.0;
constexpr double kMaxPieceArea = 20000.0;
// A hull point this close to the centre is no tip.
constexpr double kMinTipDistance = 10.0;

const char* const kDebugDir = "debug_frames/dart_processing";

cv::Mat toGrey(const cv::Mat& frame) {
    cv::Mat grey;
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4) cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
    else grey = frame;
    return grey;
}

// The mask chain on a grey difference.
cv::Mat maskFromDifference(const cv::Mat& diff, const DartParams& params) {
    cv::Mat work;
    cv::medianBlur(diff, work, params.blur_kernel_size);
    cv::dilate(work, work, cv::Mat(), cv::Point(-1, -1), params.dilate_iterations, cv::BORDER_CONSTANT);
    cv::erode(work, work, cv::Mat(), cv::Point(-1, -1), params.erode_iterations, cv::BORDER_CONSTANT);
    cv::Mat mask;
    cv::threshold(work, mask, params.background_diff_threshold, 255, cv::THRESH_BINARY);
    const int large = params.morph_kernel_size;
    const int small = params.morph_kernel_size / 2;
    const cv::Mat largeKernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(large, large));
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, largeKernel);
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, largeKernel);
    if (small > 0) {
        const cv::Mat smallKernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(small, small));
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, smallKernel);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, smallKernel);
    }
    return mask;
}

cv::Mat changeMask(const cv::Mat& a, const cv::Mat& b, const DartParams& params, cv::Mat* rawDiff) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    if (rawDiff) *rawDiff = diff.clone();
    return maskFromDifference(diff, params);
}

// Median of each channel's frame/reference ratio over a sparse grid of well-exposed pixels.
// Counted by pairs of levels: a picture holds a few thousand distinct pairs against tens of
// thousands of samples, so ordering the pairs is much cheaper than ordering the ratios.
cv::Vec3d channelGains(const cv::Mat& reference, const cv::Mat& frame) {
    constexpr int kStep = 4;
    // Too dark for a ratio, or clipped: such pixels say nothing about the light's level.
    constexpr int kLow = 20, kHigh = 250;
    // Kept by each thread and cleared: a fresh table costs more in page faults than clearing it.
    thread_local std::vector<std::uint32_t> pairs;
    pairs.assign(3 * 256 * 256, 0);
    std::size_t samples[3] = {0, 0, 0};
    for (int y = 0; y < reference.rows; y += kStep) {
        const cv::Vec3b* r = reference.ptr<cv::Vec3b>(y);
        const cv::Vec3b* f = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < reference.cols; x += kStep) {
            for (int c = 0; c < 3; ++c) {
                const int rv = r[x][c], fv = f[x][c];
                if (rv > kLow && rv < kHigh && fv < kHigh) {
                    ++pairs[(static_cast<std::size_t>(c) << 16) | static_cast<std::size_t>(rv << 8) | static_cast<std::size_t>(fv)];
                    ++samples[c];
                }
            }
        }
    }
    cv::Vec3d gains(1.0, 1.0, 1.0);
    struct Ratio {
        float value;
        std::uint32_t count;
    };
    std::vector<Ratio> ratios;
    for (int c = 0; c < 3; ++c) {
        if (samples[c] < 16) continue;
        ratios.clear();
        const std::uint32_t* counts = pairs.data() + (static_cast<std::size_t>(c) << 16);
        for (int rv = kLow + 1; rv < kHigh; ++rv) {
            for (int fv = 0; fv < kHigh; ++fv) {
                const std::uint32_t n = counts[(rv << 8) | fv];
                if (n > 0) ratios.push_back({static_cast<float>(fv) / static_cast<float>(rv), n});
            }
        }
        std::sort(ratios.begin(), ratios.end(), [](const Ratio& a, const Ratio& b) { return a.value < b.value; });
        // The sample at the middle index of the ordered ratios.
        const std::size_t middle = samples[c] / 2;
        std::size_t seen = 0;
        float median = 1.f;
        for (const Ratio& ratio : ratios) {
            seen += ratio.count;
            if (seen > middle) {
                median = ratio.value;
                break;
            }
        }
        // Darts and shadows cover a few percent of the picture, so the median is the light's change.
        gains[c] = std::clamp(static_cast<double>(median), 0.5, 2.0);
    }
    return gains;
}

std::string fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

void writeDebug(const std::string& name, int camera, const cv::Mat& picture) {
    if (picture.empty()) return;
    cv::imwrite(std::string(kDebugDir) + "/" + name + std::to_string(camera) + ".jpg", picture);
}

void createStreamers() {
    for (auto* s : {&dart_diff_streamer, &dart_thresh_streamer, &dart_thresh_diff_streamer, &dart_tip_streamer}) {
        s->reset();
    }
    dart_diff_streamer = std::make_unique<streamer>(8084, 1);
    dart_thresh_streamer = std::make_unique<streamer>(8085, 1);
    dart_thresh_diff_streamer = std::make_unique<streamer>(8086, 1);
    dart_tip_streamer = std::make_unique<streamer>(8087, 1);
}

}  // namespace

cv::Mat computeChangeMask(const cv::Mat& a, const cv::Mat& b, const DartParams& params) {
    return changeMask(a, b, params, nullptr);
}

namespace {

// What the light-proof difference needs besides the two pictures.
struct LightTest {
    float gain[3];
    float minLevel, minRatio, maxChroma, minSaturation;
    // Each channel's share of the grey level by value: of the reference brightened by the
    // channel's gain (the sensor clips: brightened past white is white) and of the frame.
    float refLuma[3][256];
    float curLuma[3][256];

    LightTest(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params)
        : minLevel(static_cast<float>(params.shadow_min_level)),
          minRatio(static_cast<float>(params.shadow_min_ratio)),
          maxChroma(static_cast<float>(params.shadow_max_chroma)),
          minSaturation(static_cast<float>(params.shadow_min_saturation)) {
        const cv::Vec3d gains = channelGains(referenceBgr, frameBgr);
        // Grey levels with the usual luma weights.
        const float weight[3] = {0.114f, 0.587f, 0.299f};
        for (int c = 0; c < 3; ++c) {
            gain[c] = static_cast<float>(gains[c]);
            for (int v = 0; v < 256; ++v) {
                refLuma[c][v] = weight[c] * std::min(255.f, static_cast<float>(v) * gain[c]);
                curLuma[c][v] = weight[c] * static_cast<float>(v);
            }
        }
    }

    // The light-proof difference of one pixel. Where the plain difference is at most `floor` the
    // shadow test is skipped: it can only lower the value.
    float at(const cv::Vec3b& r, const cv::Vec3b& f, float floor) const {
        const float refY = refLuma[0][r[0]] + refLuma[1][r[1]] + refLuma[2][r[2]];
        const float curY = curLuma[0][f[0]] + curLuma[1][f[1]] + curLuma[2][f[2]];
        const float diff = std::abs(curY - refY);
        // Shadow: darker by no more than a shadow can be, on a coloured part of the board bright
        // enough to tell, its colour kept.
        if (diff > floor && refY >= minLevel && curY < refY && curY >= refY * minRatio) {
            const float rb = std::min(255.f, r[0] * gain[0]), rg = std::min(255.f, r[1] * gain[1]),
                        rr = std::min(255.f, r[2] * gain[2]);
            const float cb = f[0], cg = f[1], cr = f[2];
            const float refSum = rb + rg + rr + 1e-3f, curSum = cb + cg + cr + 1e-3f;
            const float refC[3] = {rb / refSum, rg / refSum, rr / refSum};
            const float curC[3] = {cb / curSum, cg / curSum, cr / curSum};
            float saturation = 0.f, chroma = 0.f;
            for (int c = 0; c < 3; ++c) {
                saturation = std::max(saturation, std::abs(refC[c] - 1.f / 3.f));
                chroma = std::max(chroma, std::abs(refC[c] - curC[c]));
            }
            if (saturation >= minSaturation && chroma <= maxChroma) return 0.f;
        }
        return diff;
    }

    // As `at` along a row, sixteen pixels at a time with the same arithmetic (the sums in the
    // same order, true divisions, rounding to nearest), so the values are those of `at`: the
    // scalar form branches on every pixel and pays for it in mispredictions on the sensor noise.
    // Returns how many pixels it did; the caller does the rest.
    int row(const cv::Vec3b* r, const cv::Vec3b* f, unsigned char* o, int cols, float floor, bool binary) const {
        int x = 0;
#if CV_SIMD128
        using namespace cv;
        const v_float32x4 white = v_setall_f32(255.f), third = v_setall_f32(1.f / 3.f), tiny = v_setall_f32(1e-3f);
        const v_float32x4 g0 = v_setall_f32(gain[0]), g1 = v_setall_f32(gain[1]), g2 = v_setall_f32(gain[2]);
        const v_float32x4 w0 = v_setall_f32(0.114f), w1 = v_setall_f32(0.587f), w2 = v_setall_f32(0.299f);
        const v_float32x4 level = v_setall_f32(minLevel), ratio = v_setall_f32(minRatio);
        const v_float32x4 chromaMax = v_setall_f32(maxChroma), saturationMin = v_setall_f32(minSaturation);
        const v_float32x4 vfloor = v_setall_f32(floor);
        // Binary: an integer level exceeds `floor` exactly when it exceeds floor's integer part.
        const int cut = static_cast<int>(std::floor(std::max(-1.f, std::min(255.f, floor))));
        const v_uint8x16 zero8 = v_setzero_u8(), full8 = v_setall_u8(255);
        const auto floats = [](const v_uint8x16& v, v_float32x4 (&q)[4]) {
            v_uint16x8 lo, hi;
            v_expand(v, lo, hi);
            v_uint32x4 a, b, c, d;
            v_expand(lo, a, b);
            v_expand(hi, c, d);
            q[0] = v_cvt_f32(v_reinterpret_as_s32(a));
            q[1] = v_cvt_f32(v_reinterpret_as_s32(b));
            q[2] = v_cvt_f32(v_reinterpret_as_s32(c));
            q[3] = v_cvt_f32(v_reinterpret_as_s32(d));
        };
        for (; x + 16 <= cols; x += 16) {
            v_uint8x16 rB, rG, rR, fB, fG, fR;
            v_load_deinterleave(reinterpret_cast<const uchar*>(r + x), rB, rG, rR);
            v_load_deinterleave(reinterpret_cast<const uchar*>(f + x), fB, fG, fR);
            v_float32x4 rb[4], rg[4], rr[4], cb[4], cg[4], cr[4];
            floats(rB, rb);
            floats(rG, rg);
            floats(rR, rr);
            floats(fB, cb);
            floats(fG, cg);
            floats(fR, cr);
            v_int32x4 rounded[4];
            for (int k = 0; k < 4; ++k) {
                // The reference brightened by the gains, clipped as the sensor clips.
                const v_float32x4 b = v_min(white, rb[k] * g0), g = v_min(white, rg[k] * g1),
                                  red = v_min(white, rr[k] * g2);
                const v_float32x4 refY = w0 * b + w1 * g + w2 * red;
                const v_float32x4 curY = w0 * cb[k] + w1 * cg[k] + w2 * cr[k];
                const v_float32x4 diff = v_abs(curY - refY);
                const v_float32x4 refSum = b + g + red + tiny, curSum = cb[k] + cg[k] + cr[k] + tiny;
                const v_float32x4 rcB = b / refSum, rcG = g / refSum, rcR = red / refSum;
                const v_float32x4 ccB = cb[k] / curSum, ccG = cg[k] / curSum, ccR = cr[k] / curSum;
                const v_float32x4 saturation =
                    v_max(v_max(v_abs(rcB - third), v_abs(rcG - third)), v_abs(rcR - third));
                const v_float32x4 chroma = v_max(v_max(v_abs(rcB - ccB), v_abs(rcG - ccG)), v_abs(rcR - ccR));
                const v_float32x4 shadow = (diff > vfloor) & (refY >= level) & (curY < refY) &
                                           (curY >= refY * ratio) & (saturation >= saturationMin) &
                                           (chroma <= chromaMax);
                rounded[k] = v_round(v_select(shadow, v_setzero_f32(), diff));
            }
            v_uint8x16 out = v_pack_u(v_pack(rounded[0], rounded[1]), v_pack(rounded[2], rounded[3]));
            if (binary) out = cut < 0 ? full8 : (cut >= 255 ? zero8 : v_select(out > v_setall_u8(static_cast<uchar>(cut)), full8, zero8));
            v_store(o + x, out);
        }
#else
        (void)r, (void)f, (void)o, (void)cols, (void)floor, (void)binary;
#endif
        return x;
    }
};

// The light-proof difference in one pass without whole-picture temporaries (fresh large buffers
// cost more in page faults than the arithmetic). With `binary`, 255 where it exceeds `floor` and
// 0 elsewhere, and the shadow test runs only where the plain difference exceeds `floor`.
cv::Mat lightProofPass(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params, float floor,
                       bool binary) {
    CV_Assert(referenceBgr.size() == frameBgr.size() && referenceBgr.type() == CV_8UC3 && frameBgr.type() == CV_8UC3);
    const LightTest test(referenceBgr, frameBgr, params);
    cv::Mat out(referenceBgr.size(), CV_8UC1);
    const auto pass = [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const cv::Vec3b* r = referenceBgr.ptr<cv::Vec3b>(y);
            const cv::Vec3b* f = frameBgr.ptr<cv::Vec3b>(y);
            unsigned char* o = out.ptr<unsigned char>(y);
            const int done = params.light_proof_vectors ? test.row(r, f, o, referenceBgr.cols, floor, binary) : 0;
            for (int x = done; x < referenceBgr.cols; ++x) {
                const unsigned char level = cv::saturate_cast<unsigned char>(test.at(r[x], f[x], floor));
                o[x] = binary ? (level > floor ? 255 : 0) : level;
            }
        }
    };
    cv::parallel_for_(cv::Range(0, referenceBgr.rows), pass);
    return out;
}

}  // namespace

cv::Mat lightProofDifference(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params) {
    return lightProofPass(referenceBgr, frameBgr, params, -1.f, false);
}

cv::Mat lightProofChange(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params,
                         double level) {
    return lightProofPass(referenceBgr, frameBgr, params, static_cast<float>(level), true);
}

cv::Mat computeColourChangeMask(const cv::Mat& referenceBgr, const cv::Mat& frameBgr, const DartParams& params) {
    if (!params.light_proof) return changeMask(toGrey(referenceBgr), toGrey(frameBgr), params, nullptr);
    return maskFromDifference(lightProofDifference(referenceBgr, frameBgr, params), params);
}

std::string getDartBoardStateName(DartBoardState state) {
    switch (state) {
        case CLEAN: return "CLEAN";
        case DART_1: return "DART_1";
        case DART_2: return "DART_2";
        case DART_3: return "DART_3";
    }
    return "UNKNOWN";
}

std::pair<cv::Point2f, cv::Point2f> detectTipAndCenter(const cv::Mat& mask, bool debug, int cameraIndex,
                                                       std::vector<cv::Mat>& debugPictures) {
    const cv::Point2f none(0.f, 0.f);
    if (mask.empty()) return {none, none};

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

    std::vector<std::pair<double, std::size_t>> pieces;  // (area, contour index)
    for (std::size_t i = 0; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i]);
        if (area > kMinPieceArea && area < kMaxPieceArea) pieces.emplace_back(area, i);
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto& l, const auto& r) { return l.first > r.first; });

    std::vector<cv::Point> allPoints;
    for (const auto& piece : pieces) {
        const auto& c = contours[piece.second];
        allPoints.insert(allPoints.end(), c.begin(), c.end());
    }
    std::vector<cv::Point> hull;
    if (!allPoints.empty()) cv::convexHull(allPoints, hull);

    cv::Point2f tip = none;
    cv::Point2f centre = none;
    double maxDistance = 0.0;
    bool usable = !pieces.empty() && hull.size() > 2;
    if (usable) {
        const cv::Moments m = cv::moments(contours[pieces.front().second]);
        if (m.m00 == 0.0) {
            usable = false;
        } else {
            centre = cv::Point2f(static_cast<float>(m.m10 / m.m00), static_cast<float>(m.m01 / m.m00));
            std::size_t best = 0;
            for (std::size_t i = 0; i < hull.size(); ++i) {
                const float dx = static_cast<float>(hull[i].x) - centre.x;
                const float dy = static_cast<float>(hull[i].y) - centre.y;
                const double distance = std::sqrt(static_cast<double>(dx * dx + dy * dy));
                if (distance > maxDistance) {
                    maxDistance = distance;
                    best = i;
                }
            }
            if (maxDistance > kMinTipDistance) {
                tip = cv::Point2f(static_cast<float>(hull[best].x), static_cast<float>(hull[best].y));
            } else {
                LOG_DEBUG("No tip found - max hull distance too small: " + fixed(maxDistance));
            }
        }
    }

    if (debug) {
        cv::Mat annotated;
        cv::cvtColor(mask, annotated, mask.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        for (const auto& piece : pieces) {
            cv::drawContours(annotated, contours, static_cast<int>(piece.second), cv::Scalar(0, 255, 0), 2);
        }
        if (hull.size() > 1) cv::polylines(annotated, hull, true, cv::Scalar(255, 0, 255), 1);
        const bool tipFound = std::hypot(tip.x, tip.y) > 0.0;
        if (usable) {
            cv::circle(annotated, centre, 5, cv::Scalar(255, 0, 0), -1);
            cv::putText(annotated, "CENTER", centre + cv::Point2f(8, -8), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                        cv::Scalar(255, 0, 0), 1);
        }
        if (tipFound) {
            cv::circle(annotated, tip, 6, cv::Scalar(0, 0, 255), -1);
            cv::putText(annotated, "TIP", tip + cv::Point2f(8, -8), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                        cv::Scalar(0, 0, 255), 1);
        }
        const double largest = pieces.empty() ? 0.0 : pieces.front().first;
        const std::string line = "Pieces: " + std::to_string(pieces.size()) + " | Hull: " +
                                 std::to_string(hull.size()) + " | Largest: " + fixed(largest) +
                                 " | Dist: " + fixed(maxDistance) + (tipFound ? " | TIP FOUND" : " | NO TIP");
        cv::putText(annotated, line, cv::Point(10, annotated.rows - 15), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(0, 255, 255), 1);
        writeDebug("tip_detection_cam_", cameraIndex, annotated);
        debugPictures.push_back(annotated);
    }

    if (!usable) return {none, none};
    return {tip, centre};
}

DartParams DartParams::asWritten() {
    DartParams params;
    params.tip_method = TipMethod::FarthestHullPoint;
    params.single_dart = false;
    params.light_proof = false;
    params.count_new_change_only = false;
    params.use_views = false;
    params.follow_point = false;
    params.follow_faint_point = false;
    params.follow_point_run = false;
    params.run_stops_at_shadow = false;
    params.shadow_cut_run = false;
    params.cameras_side_by_side = false;
    params.shadow_by_cameras = false;
    params.line_off_board = false;
    params.standing_by_board = false;
    params.point_across_by_barrel = false;
    params.point_across_by_point = false;
    return params;
}

namespace {

// One outer piece of a new-dart mask with its filled pixels.
struct MaskPiece {
    std::size_t contour = 0;
    double area = 0.0;  // contour area, as the piece limits count it
    std::vector<cv::Point> pixels;
    cv::Point2d centroid;
    bool main = false;     // within the area limits
    bool chained = false;  // part of the dart
};

std::vector<cv::Point> filledPixels(const std::vector<cv::Point>& contour) {
    const cv::Rect box = cv::boundingRect(contour);
    cv::Mat local = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::drawContours(local, std::vector<std::vector<cv::Point>>{contour}, 0, cv::Scalar(255), cv::FILLED,
                     cv::LINE_8, cv::noArray(), INT_MAX, -box.tl());
    std::vector<cv::Point> pixels;
    cv::findNonZero(local, pixels);
    for (auto& p : pixels) p += box.tl();
    return pixels;
}

bool onBorder(const cv::Point& p, const cv::Size& size) {
    return p.x <= 0 || p.y <= 0 || p.x >= size.width - 1 || p.y >= size.height - 1;
}

// The least change that is a dart on one camera's board, in pixels (see
// DartParams::board_areas_px); infinite where that camera's board is not known.
double boardLeastDart(const DartParams& params, std::size_t camera) {
    return camera < params.board_areas_px.size() && params.board_areas_px[camera] > 0.0
               ? params.min_dart_board_share * params.board_areas_px[camera]
               : std::numeric_limits<double>::infinity();
}

// How far the mask chain moves a change: closings and openings with an even-sided rectangle
// each push it one pixel towards larger x and y. Measured on a square, so that any parameters
// are taken back exactly.
cv::Point2d chainShift(const DartParams& params) {
    constexpr int kSide = 96;
    constexpr int kSquare = 24;
    const cv::Mat before = cv::Mat::zeros(kSide, kSide, CV_8UC1);
    cv::Mat after = before.clone();
    const int from = (kSide - kSquare) / 2;
    cv::rectangle(after, cv::Rect(from, from, kSquare, kSquare), cv::Scalar(255), cv::FILLED);
    const cv::Moments m = cv::moments(changeMask(before, after, params, nullptr), true);
    if (m.m00 <= 0.0) return {0.0, 0.0};
    const double middle = from + (kSquare - 1) / 2.0;
    return {m.m10 / m.m00 - middle, m.m01 / m.m00 - middle};
}

// A straight line through pixels: a point on it and its unit direction.
struct Axis {
    cv::Point2d origin;
    cv::Point2d dir;
    double along(const cv::Point2d& p) const { return (p - origin).dot(dir); }
    double aside(const cv::Point2d& p) const { return (p - origin).dot(cv::Point2d(-dir.y, dir.x)); }
};

Axis fitAxis(const std::vector<cv::Point>& pixels, const cv::Point2d& towards) {
    cv::Vec4f line;
    cv::fitLine(pixels, line, cv::DIST_L2, 0, 0.01, 0.01);
    Axis axis{{line[2], line[3]}, {line[0], line[1]}};
    if (axis.dir.dot(towards) < 0.0) axis.dir = -axis.dir;
    return axis;
}

// Length of a piece along its own axis (four standard deviations).
double pieceLength(const std::vector<cv::Point>& pixels) {
    cv::Mat data(static_cast<int>(pixels.size()), 2, CV_64F);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        data.at<double>(static_cast<int>(i), 0) = pixels[i].x;
        data.at<double>(static_cast<int>(i), 1) = pixels[i].y;
    }
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(data, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE);
    cv::Mat eigen;
    cv::eigen(covariance, eigen);
    return 4.0 * std::sqrt(std::max(0.0, eigen.at<double>(0)));
}

// Keeps only the one dart among the pieces within the limits: the longest piece and, step by
// step, every piece within the gap of what is kept. Pieces of one dart lie close together (the
// mask breaks the dart where the shaft crosses a background of its own shade); a changed patch
// far from it is something else.
void chainOneDart(std::vector<MaskPiece>& pieces, const cv::Size& size, const DartParams& params) {
    MaskPiece* seed = nullptr;
    double longest = -1.0;
    for (auto& piece : pieces) {
        if (!piece.main) continue;
        const double length = pieceLength(piece.pixels);
        if (length > longest) {
            longest = length;
            seed = &piece;
        }
    }
    if (!seed) return;
    for (auto& piece : pieces) piece.chained = &piece == seed;
    for (bool grown = true; grown;) {
        grown = false;
        cv::Mat free(size, CV_8UC1, cv::Scalar(255));
        for (const auto& piece : pieces) {
            if (!piece.chained) continue;
            for (const auto& p : piece.pixels) free.at<unsigned char>(p) = 0;
        }
        cv::Mat distance;
        cv::distanceTransform(free, distance, cv::DIST_L2, 3);
        for (auto& piece : pieces) {
            if (piece.chained || !piece.main) continue;
            float nearest = std::numeric_limits<float>::max();
            for (const auto& p : piece.pixels) nearest = std::min(nearest, distance.at<float>(p));
            if (nearest <= params.tip_gap_px) {
                piece.chained = true;
                grown = true;
            }
        }
    }
}

}  // namespace

std::pair<cv::Point2f, cv::Point2f> detectTipAndCenter(const cv::Mat& mask, const DartParams& params, bool debug,
                                                       int cameraIndex, std::vector<cv::Mat>& debugPictures) {
    if (params.tip_method == TipMethod::FarthestHullPoint) {
        return detectTipAndCenter(mask, debug, cameraIndex, debugPictures);
    }
    const DartReading reading = readDart(mask, params, debug, cameraIndex, debugPictures);
    return {reading.tip, reading.centre};
}

namespace {

// The view's map from the board's face (millimetres, z = 0) to pixels.
cv::Matx33d facePlane(const cv::Matx34d& projection) {
    return {projection(0, 0), projection(0, 1), projection(0, 3), projection(1, 0), projection(1, 1),
            projection(1, 3), projection(2, 0), projection(2, 1), projection(2, 3)};
}

// The board point (millimetres, homogeneous, on the face) that the pixel shows; false where the
// view cannot tell.
bool boardFoot(const cv::Matx34d& projection, const cv::Point2d& px, cv::Vec4d& base) {
    const cv::Vec3d foot = facePlane(projection).inv() * cv::Vec3d(px.x, px.y, 1.0);
    if (std::abs(foot[2]) < 1e-12) return false;
    base = cv::Vec4d(foot[0] / foot[2], foot[1] / foot[2], 0.0, 1.0);
    return true;
}

// The way a point standing out of the board at this pixel moves in the picture: the picture of
// the board's normal there, towards the camera. (0, 0) where the view cannot tell.
cv::Point2d outwards(const cv::Matx34d& projection, const cv::Point2d& px) {
    cv::Vec4d base;
    if (!boardFoot(projection, px, base)) return {0.0, 0.0};
    const cv::Vec4d raised(base[0], base[1], 20.0, 1.0);
    const cv::Vec3d a = projection * base, b = projection * raised;
    const cv::Point2d out(b[0] / b[2] - a[0] / a[2], b[1] / b[2] - a[1] / a[2]);
    const double length = std::hypot(out.x, out.y);
    if (!std::isfinite(length) || length < 1e-6) return {0.0, 0.0};
    return out / length;
}

// How many pixels a millimetre of the board's normal spans in the picture at this pixel; 0 where
// the view cannot tell.
double normalPxPerMm(const cv::Matx34d& projection, const cv::Point2d& px) {
    constexpr double kRiseMm = 20.0;
    cv::Vec4d base;
    if (!boardFoot(projection, px, base)) return 0.0;
    const cv::Vec4d raised(base[0], base[1], kRiseMm, 1.0);
    const cv::Vec3d a = projection * base, b = projection * raised;
    if (std::abs(a[2]) < 1e-12 || std::abs(b[2]) < 1e-12) return 0.0;
    const double length = std::hypot(b[0] / b[2] - a[0] / a[2], b[1] / b[2] - a[1] / a[2]) / kRiseMm;
    return std::isfinite(length) ? length : 0.0;
}

// The farthest a dart's point can reach in the picture from its place on the board, pixels: a
// steel point stands at most about 40 mm out of the board (points are 25 to 41 mm long and sit a
// few millimetres deep), leaning up to 45 degrees from the normal in any direction.
double pointReachPx(const cv::Matx34d& projection, const cv::Point2d& px) {
    constexpr double kPointMm = 40.0, kLeanDeg = 45.0;
    cv::Vec4d base;
    if (!boardFoot(projection, px, base)) return 0.0;
    const cv::Vec3d b = projection * base;
    if (std::abs(b[2]) < 1e-12) return 0.0;
    const cv::Point2d at(b[0] / b[2], b[1] / b[2]);
    const double tilt = kLeanDeg * CV_PI / 180.0;
    double reach = 0.0;
    for (int k = 0; k <= 8; ++k) {
        const double azimuth = k * CV_PI / 4.0, t = k == 8 ? 0.0 : tilt;
        const cv::Vec4d end(base[0] + kPointMm * std::sin(t) * std::cos(azimuth),
                            base[1] + kPointMm * std::sin(t) * std::sin(azimuth), kPointMm * std::cos(t), 1.0);
        const cv::Vec3d e = projection * end;
        if (std::abs(e[2]) < 1e-12) continue;
        reach = std::max(reach, std::hypot(e[0] / e[2] - at.x, e[1] / e[2] - at.y));
    }
    return std::isfinite(reach) ? reach : 0.0;
}

double sampleAt(const cv::Mat& grey, double x, double y) {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    if (x0 < 0 || y0 < 0 || x0 + 1 >= grey.cols || y0 + 1 >= grey.rows) return 0.0;
    const double fx = x - x0, fy = y - y0;
    const unsigned char* r0 = grey.ptr<unsigned char>(y0);
    const unsigned char* r1 = grey.ptr<unsigned char>(y0 + 1);
    return (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x0 + 1]) + fy * ((1 - fx) * r1[x0] + fx * r1[x0 + 1]);
}

// The strongest of the line's three samples across (a pixel of its uncertainty to either side),
// `s` along unit `d` from `end` and `off` pixels beside the line.
double strongestAcross(const cv::Mat& difference, const cv::Point2d& end, const cv::Point2d& d, double s, double off) {
    const cv::Point2d n(-d.y, d.x);
    double v = 0.0;
    for (double o = -1.0; o <= 1.0 + 1e-9; o += 1.0) {
        const cv::Point2d p = end + d * s + n * (o + off);
        v = std::max(v, sampleAt(difference, p.x, p.y));
    }
    return v;
}

// The point's run on from `from` along d (see DartParams::follow_point_run), ending no farther
// than runTo; `from` where no run stands out. The noise is measured past maxReach.
double pointRun(const cv::Mat& difference, const cv::Point2d& end, const cv::Point2d& d, double maxReach, double from,
                double runTo, const ShadowColours* colours) {
    // The line's three samples across and the same kSide pixels to either side, as the faint
    // follower takes them.
    constexpr double kSide = 4.0;
    const auto strongest = [&](double s, double off) { return strongestAcross(difference, end, d, s, off); };
    const double faintEnd = from;
    // The point's run (see DartParams::follow_point_run): past the end found so far, the place
    // along the line up to which the line's contrast against its sides, summed less a drift tau,
    // is largest. Every sample on the point adds its contrast less tau, every sample of bare board
    // (contrast about 0) takes tau away, so the sum peaks where the point stops, however faint it
    // is, as long as it stands above tau on average; a gap over a wire or a dark patch costs only
    // its length times tau.
    // The contrast's own noise, measured on the same line beyond where any point can reach (bare
    // board, or the dart's shadow, which the median and MAD pass over).
    std::vector<double> far;
    for (double s = maxReach + 15.0; s <= maxReach + 60.0; s += 1.0) {
        const cv::Point2d p = end + d * s;
        if (p.x < kSide + 2 || p.y < kSide + 2 || p.x > difference.cols - kSide - 3 || p.y > difference.rows - kSide - 3) {
            continue;
        }
        far.push_back(strongest(s, 0.0) - 0.5 * (strongest(s, kSide) + strongest(s, -kSide)));
    }
    // Too little bare line to know the noise by: the point as found.
    if (far.size() < 10) return faintEnd;
    auto farMiddle = far.begin() + static_cast<std::ptrdiff_t>(far.size() / 2);
    std::nth_element(far.begin(), farMiddle, far.end());
    const double farMedian = *farMiddle;
    for (double& v : far) v = std::abs(v - farMedian);
    std::nth_element(far.begin(), farMiddle, far.end());
    // Never under half a grey level: 8-bit pictures hold no finer steps.
    const double noise = std::max(0.5, 1.4826 * *farMiddle);
    // The drift: one and a half of the contrast's noise, and never under two grey levels, so bare
    // board loses steadily while a point over a dark sector, 3 to 5 grey levels above its sides on
    // H.264 pictures of the varied scenes, still gains. The sum starts a pixel past the end found,
    // whose blurred edge would otherwise pay for a few pixels of noise after it. A run counts when
    // it gains eight noise widths in all (a stretch of noise alone seldom does) and reaches
    // kLeastRun past the end found: shorter gains lie within the blur of that end. On the varied
    // scenes' readings the drift from 1 to 2 noise widths, the gain from 4 to 12 and the least
    // run from 5 to 8 px moved the count of ends at the point by under 2 %.
    constexpr double kLeastRun = 5.0, kEdge = 1.0;
    const double tau = std::max(2.0, 1.5 * noise), gain = 8.0 * noise;
    double sum = 0.0, best = 0.0, bestAt = faintEnd;
    for (double s = std::floor(faintEnd) + 1.0 + kEdge; s <= runTo; s += 1.0) {
        // Where the colours show a shadow (darker by a ratio, the board's colour kept) the line
        // counts as bare board: past its point a dart's own shadow runs on from it, often along
        // its line, as thin as the point; the steel point is grey and changes the board's colour
        // or brightens it.
        const bool shadow = colours && colours->shadowAt(end + d * s);
        const double lineContrast =
            shadow ? 0.0 : strongest(s, 0.0) - 0.5 * (strongest(s, kSide) + strongest(s, -kSide));
        sum += lineContrast - tau;
        if (sum > best) {
            best = sum;
            bestAt = s;
        }
    }
    if (best < gain || bestAt - faintEnd < kLeastRun) return faintEnd;
    return bestAt;
}

}  // namespace

bool ShadowColours::shadowAt(const cv::Point2d& p) const {
    if (frame.empty() || frame.type() != CV_8UC3 || reference.size() != frame.size() || reference.type() != CV_8UC3) {
        return false;
    }
    const int x = static_cast<int>(std::lround(p.x)), y = static_cast<int>(std::lround(p.y));
    if (x < 0 || y < 0 || x >= frame.cols || y >= frame.rows) return false;
    const cv::Vec3b f = frame.at<cv::Vec3b>(y, x), r = reference.at<cv::Vec3b>(y, x);
    const double refY = 0.114 * r[0] + 0.587 * r[1] + 0.299 * r[2];
    const double curY = 0.114 * f[0] + 0.587 * f[1] + 0.299 * f[2];
    // Too dark a board to tell a shadow's darkening from the sensor's noise.
    constexpr double kLeastLevel = 20.0;
    if (refY < kLeastLevel || curY >= refY || curY < min_ratio * refY) return false;
    const double refSum = r[0] + r[1] + r[2] + 1e-3, curSum = f[0] + f[1] + f[2] + 1e-3;
    double chroma = 0.0;
    for (int c = 0; c < 3; ++c) chroma = std::max(chroma, std::abs(r[c] / refSum - f[c] / curSum));
    return chroma <= max_chroma;
}

double followPoint(const cv::Mat& difference, const cv::Point2d& end, const cv::Point2d& towardsPoint, double maxReach,
                   bool faint, bool run, const ShadowColours* colours) {
    if (difference.empty() || difference.type() != CV_8UC1 || maxReach <= 0.0) return 0.0;
    const double length = std::hypot(towardsPoint.x, towardsPoint.y);
    if (length <= 0.0) return 0.0;
    const cv::Point2d d = towardsPoint / length;
    // What counts as changed here: the difference's own spread around the end (darts, shadows
    // and wires are a minority of the window, so median and MAD are the board's noise), and
    // never less than the compression and sensor noise of averaged frames can reach.
    constexpr int kHalfWindow = 24;
    constexpr double kSigmas = 5.0, kFloor = 8.0;
    const cv::Rect window = cv::Rect(static_cast<int>(end.x) - kHalfWindow, static_cast<int>(end.y) - kHalfWindow,
                                     2 * kHalfWindow + 1, 2 * kHalfWindow + 1) &
                            cv::Rect(0, 0, difference.cols, difference.rows);
    if (window.area() < 16) return 0.0;
    std::vector<unsigned char> values;
    values.reserve(static_cast<std::size_t>(window.area()));
    for (int y = window.y; y < window.y + window.height; ++y) {
        const unsigned char* row = difference.ptr<unsigned char>(y);
        values.insert(values.end(), row + window.x, row + window.x + window.width);
    }
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    const double median = *middle;
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (const unsigned char v : values) deviations.push_back(std::abs(v - median));
    auto mid = deviations.begin() + static_cast<std::ptrdiff_t>(deviations.size() / 2);
    std::nth_element(deviations.begin(), mid, deviations.end());
    const double sigma = 1.4826 * *mid;
    const double threshold = median + std::max(kFloor, kSigmas * sigma);

    // March along the line, a pixel of the line's uncertainty to either side (wider, the start of
    // a shadow leaving the point sideways joins in); a gap wider than the blur of the picture
    // ends the point.
    constexpr double kStep = 0.5, kStart = -2.0, kMaxGap = 2.5;
    std::vector<double> profile;
    double last = 0.0;
    for (double s = kStart; s <= maxReach && s - last <= kMaxGap; s += kStep) {
        const double strongest = strongestAcross(difference, end, d, s, 0.0);
        profile.push_back(strongest);
        if (strongest >= threshold) last = std::max(last, s);
    }
    double reached = 0.0;
    if (last > 0.0) {
        // The blur spreads the point's end over a pixel or two: its edge is where the difference
        // falls to half of the point's own contrast just before it.
        const auto index = [&](double s) { return static_cast<std::size_t>(std::lround((s - kStart) / kStep)); };
        std::vector<double> body(profile.begin() + static_cast<std::ptrdiff_t>(index(std::max(kStart, last - 6.0))),
                                 profile.begin() + static_cast<std::ptrdiff_t>(index(std::max(kStart, last - 1.5)) + 1));
        auto bodyMiddle = body.begin() + static_cast<std::ptrdiff_t>(body.size() / 2);
        std::nth_element(body.begin(), bodyMiddle, body.end());
        const double edge = std::max(threshold, 0.5 * *bodyMiddle);
        for (double s = last; s > 0.0; s -= kStep) {
            if (profile[index(s)] >= edge) {
                reached = s;
                break;
            }
        }
    }
    if (!faint) return reached;

    // The faint rest of the point: along the line, the strongest of the line's three samples
    // across less the mean of the strongest of the same three samples kSide pixels to either
    // side. Noise gives that contrast no steady sign; a point keeps it positive as long as it lasts.
    // kSide: clear of a point one to three pixels thick and of the line's pixel of uncertainty.
    constexpr double kSide = 4.0;
    // One sample of that contrast from noise alone spreads by about 0.9 sigma (maxima of three
    // samples spread by about 0.75 sigma, the line's against the mean of two); over kRun pixels
    // (about four independent samples, the picture's blur joining neighbours) the middle value
    // spreads by about 0.55 sigma. The bar is 3 sigma, over five of those, and never under two
    // grey levels, the steps of 8-bit pictures. The middle of eight holds over a wire hiding
    // three pixels of the point.
    constexpr int kRun = 8;
    const double bar = std::max(2.0, 3.0 * sigma);
    const auto strongest = [&](double s, double off) { return strongestAcross(difference, end, d, s, off); };
    std::vector<double> contrast;
    const double from = std::max(0.0, reached);
    for (double s = from + 1.0; s <= maxReach; s += 1.0) {
        contrast.push_back(strongest(s, 0.0) - 0.5 * (strongest(s, kSide) + strongest(s, -kSide)));
    }
    // The windows whose middle value stands above the bar, from the start on without a break
    // (the middle value, not the mean, so a wire hiding a few pixels of the point does not end it).
    std::size_t windows = 0;
    std::array<double, kRun> slice{};
    for (std::size_t w = 0; w + kRun <= contrast.size(); ++w) {
        std::copy(contrast.begin() + static_cast<std::ptrdiff_t>(w),
                  contrast.begin() + static_cast<std::ptrdiff_t>(w + kRun), slice.begin());
        std::sort(slice.begin(), slice.end());
        if (0.5 * (slice[kRun / 2 - 1] + slice[kRun / 2]) < bar) break;
        ++windows;
    }
    double faintEnd = reached;
    if (windows > 0) {
        // The point ends within the last window that held it: at its last sample still at half
        // the contrast the point kept along the way.
        std::vector<double> held(contrast.begin(), contrast.begin() + static_cast<std::ptrdiff_t>(windows + kRun - 1));
        auto heldMiddle = held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2);
        std::nth_element(held.begin(), heldMiddle, held.end());
        const double half = 0.5 * *heldMiddle;
        std::size_t endAt = windows - 1;
        for (std::size_t k = windows - 1; k < windows + kRun - 1; ++k) {
            if (contrast[k] >= half) endAt = k;
        }
        faintEnd = from + 1.0 + static_cast<double>(endAt);
    }
    if (!run) return faintEnd;

    return pointRun(difference, end, d, maxReach, faintEnd, maxReach, colours);
}

double runPoint(const cv::Mat& difference, const cv::Point2d& end, const cv::Point2d& towardsPoint, double maxReach,
                double runTo, const ShadowColours* colours) {
    if (difference.empty() || difference.type() != CV_8UC1 || maxReach <= 0.0) return 0.0;
    const double length = std::hypot(towardsPoint.x, towardsPoint.y);
    if (length <= 0.0) return 0.0;
    return pointRun(difference, end, towardsPoint / length, maxReach, 0.0, std::min(runTo, maxReach), colours);
}

namespace {

// Whether a pixel of this camera shows change that lies on the board: another camera changed
// where the board place under that pixel shows in its picture. A shadow lies on the board; the
// shaft and flight stand out of it and land elsewhere in every other camera.
class OnBoardTest {
public:
    OnBoardTest(const BoardView& view, const std::vector<OtherChange>& others, const cv::Point2d& shift)
        : others_(others), shift_(shift) {
        const cv::Matx33d plane = facePlane(view.projection);
        valid_ = std::abs(cv::determinant(plane)) >= 1e-12 && !others.empty();
        if (!valid_) return;
        toBoard_ = plane.inv();
        // This camera's pixels straight into each other camera's, through the board plane.
        for (const OtherChange& other : others) toOther_.push_back(facePlane(other.projection) * toBoard_);
    }
    bool valid() const { return valid_; }
    // The board place (mm) under a pixel of the chain's frame.
    bool board(const cv::Point2d& pixel, cv::Point2d& mm) const {
        const cv::Point2d px = pixel - shift_;
        const cv::Vec3d b = toBoard_ * cv::Vec3d(px.x, px.y, 1.0);
        if (std::abs(b[2]) < 1e-12) return false;
        mm = cv::Point2d(b[0] / b[2], b[1] / b[2]);
        return true;
    }
    bool onBoard(const cv::Point2d& pixel) const {
        if (!valid_) return false;
        const cv::Vec3d px(pixel.x - shift_.x, pixel.y - shift_.y, 1.0);
        const double w = toBoard_(2, 0) * px[0] + toBoard_(2, 1) * px[1] + toBoard_(2, 2);
        if (std::abs(w) < 1e-12) return false;
        for (std::size_t k = 0; k < others_.size(); ++k) {
            const cv::Vec3d q = toOther_[k] * px;
            if (q[2] / w <= 1e-12) continue;  // behind the other camera
            const int x = static_cast<int>(std::lround(q[0] / q[2] + shift_.x));
            const int y = static_cast<int>(std::lround(q[1] / q[2] + shift_.y));
            const cv::Mat& mask = others_[k].mask;
            if (x < 0 || y < 0 || x >= mask.cols || y >= mask.rows) continue;
            if (mask.at<unsigned char>(y, x) != 0) return true;
        }
        return false;
    }

private:
    const std::vector<OtherChange>& others_;
    cv::Point2d shift_;
    cv::Matx33d toBoard_;
    std::vector<cv::Matx33d> toOther_;
    bool valid_ = false;
};

// Where, going from the point's end of the dart's line (onLine[start, end), sorted along the
// line), the stretch that other cameras also saw change at the same board places ends: a shadow
// lies on the board, the shaft and flight stand out of it. Returns the along value of that end,
// or onLine[start].first when the stretch is shorter than params.shadow_min_mm on the board or
// nothing but it is left of the line.
double onBoardStretchEnd(const std::vector<std::pair<double, double>>& onLine, std::size_t start, std::size_t end,
                         const cv::Point2d& origin, const cv::Point2d& direction, const cv::Point2d& across,
                         const OnBoardTest& test, const DartParams& params) {
    const double first = onLine[start].first;
    if (!test.valid()) return first;
    const auto pixel = [&](double along, double off) { return origin + direction * along + across * off; };
    // One-pixel slices along the line, from the point's end.
    const std::size_t slices = static_cast<std::size_t>(std::ceil(onLine[end - 1].first - first)) + 1;
    std::vector<int> total(slices, 0), onBoard(slices, 0);
    for (std::size_t i = start; i < end; ++i) {
        const std::size_t k = static_cast<std::size_t>(onLine[i].first - first);
        ++total[k];
        if (test.onBoard(pixel(onLine[i].first, onLine[i].second))) ++onBoard[k];
    }
    // The stretch ends where the line turns from mostly confirmed to mostly not: the split
    // that the most slices agree with (the largest running sum of +1 for a confirmed slice and
    // -1 for one that is not, weighted by their shares), so a gap in another camera's mask or a
    // speck of its change does not decide it.
    std::size_t last = 0;
    double running = 0.0, best = 0.0;
    for (std::size_t k = 0; k < slices; ++k) {
        if (total[k] == 0) continue;
        running += 2.0 * onBoard[k] / total[k] - 1.0;
        if (running > best) {
            best = running;
            last = k;
        }
    }
    if (best <= 0.0) return first;
    const double cut = first + static_cast<double>(last);
    // Something off the board must be left of the line: the dart itself.
    if (onLine[end - 1].first - cut < kMinTipDistance) return first;
    cv::Point2d from, to;
    if (!test.board(pixel(first, 0.0), from) || !test.board(pixel(cut, 0.0), to)) return first;
    return std::hypot(to.x - from.x, to.y - from.y) >= params.shadow_min_mm ? cut : first;
}

// Where across the line the point lies: the line through the middles of the barrel's 1 px
// slices over its last stretch before `pointAlong`, taken on to it. `onLine` holds (along,
// across) sorted by along; the body is [bestStart, bestEnd). `fallback` where too few slices.
double barrelAcrossAt(const std::vector<std::pair<double, double>>& onLine, std::size_t bestStart,
                      std::size_t bestEnd, double pointAlong, const DartParams& params, double fallback) {
    const int bins = static_cast<int>(std::ceil(params.point_across_fit_px));
    if (bins <= 0) return fallback;
    std::vector<double> lo(static_cast<std::size_t>(bins), std::numeric_limits<double>::infinity());
    std::vector<double> hi(static_cast<std::size_t>(bins), -std::numeric_limits<double>::infinity());
    for (std::size_t i = bestStart; i < bestEnd; ++i) {
        const double along = onLine[i].first - pointAlong;
        if (along < 0.0) continue;
        if (along >= params.point_across_fit_px) break;
        const auto b = static_cast<std::size_t>(along);
        lo[b] = std::min(lo[b], onLine[i].second);
        hi[b] = std::max(hi[b], onLine[i].second);
    }
    double n = 0.0, sa = 0.0, sc = 0.0, saa = 0.0, sac = 0.0;
    for (std::size_t b = 0; b < lo.size(); ++b) {
        if (lo[b] > hi[b]) continue;
        const double a = static_cast<double>(b) + 0.5, c = 0.5 * (lo[b] + hi[b]);
        n += 1.0;
        sa += a;
        sc += c;
        saa += a * a;
        sac += a * c;
    }
    // A line needs a few slices; a mask that ends in a stub of less keeps its end slice's middle.
    constexpr double kLeastSlices = 5.0;
    const double det = n * saa - sa * sa;
    if (n < kLeastSlices || det <= 1e-9) return fallback;
    const double slope = (n * sac - sa * sc) / det;
    return (sc - slope * sa) / n;
}

// How far across the dart's line (pixels, along `across`) the point's own thin change lies, over
// the last `length` pixels up the line from `tip` (`up` points up the dart): the middle of the
// places where the slices of the unblurred difference peak, within `half` of the line, counting
// only peaks that stand `leastContrast` above the slice's lowest level and are as thin as a
// point. 0 where fewer than half the slices hold such a peak.
double pointOffsetAcross(const cv::Mat& difference, const cv::Point2d& tip, const cv::Point2d& up,
                         const cv::Point2d& across, double length, double half, double leastContrast) {
    std::vector<double> peaks;
    const int slices = static_cast<int>(std::lround(length));
    for (int k = 0; k < slices; ++k) {
        const cv::Point2d c = tip + up * static_cast<double>(k);
        const auto at = [&](double o) {
            const cv::Point2d q = c + across * o;
            return sampleAt(difference, q.x, q.y);
        };
        double best = -1.0, bestAt = 0.0, lowest = std::numeric_limits<double>::infinity();
        for (double o = -half; o <= half + 1e-9; o += 0.5) {
            const double v = at(o);
            lowest = std::min(lowest, v);
            if (v > best) {
                best = v;
                bestAt = o;
            }
        }
        // A point is a line one to three pixels thick: its change falls to under half its height
        // within 2.5 px to either side, where the lit half of a barrel or a broad shadow does not.
        const double halfway = lowest + 0.5 * (best - lowest);
        const bool thin = at(bestAt - 2.5) <= halfway && at(bestAt + 2.5) <= halfway;
        if (best - lowest >= leastContrast && thin) peaks.push_back(bestAt);
    }
    if (peaks.empty() || 2 * peaks.size() < static_cast<std::size_t>(slices)) return 0.0;
    std::nth_element(peaks.begin(), peaks.begin() + static_cast<long>(peaks.size() / 2), peaks.end());
    return peaks[peaks.size() / 2];
}

// The colour pictures the new dart's difference was taken from (empty where judged in grey).
struct ColourPair {
    const cv::Mat& frame;
    const cv::Mat& reference;
    bool valid() const {
        return !frame.empty() && frame.type() == CV_8UC3 && reference.size() == frame.size() &&
               reference.type() == CV_8UC3;
    }
};

// The dart read with the camera's view of the board; an empty reading when nothing in the mask
// runs along the normal for longer than a dart's point. others: the other cameras' new changes,
// to tell what of the line lies on the board (see DartParams::shadow_by_cameras). colours: the
// pictures the difference was taken from, to tell the point's shadow by.
DartReading readDartOnView(const cv::Mat& mask, const BoardView& view, const DartParams& params,
                           const cv::Mat& difference, const std::vector<OtherChange>& others, double leastDart,
                           const ColourPair& colours) {
    // Pieces the size of a hand are no dart. Only the box round the changed pixels is labelled:
    // a dart's mask is a small part of the picture.
    const cv::Rect box = cv::boundingRect(mask);
    if (box.area() < kMinPieceArea) return {};
    cv::Mat labels, stats, centroids;
    const int found = cv::connectedComponentsWithStats(mask(box), labels, stats, centroids, 8, CV_32S);
    std::vector<bool> keep(static_cast<std::size_t>(found), true);
    for (int k = 1; k < found; ++k) keep[k] = stats.at<int>(k, cv::CC_STAT_AREA) < kMaxPieceArea;
    std::vector<cv::Point> all;
    for (int y = 0; y < labels.rows; ++y) {
        const int* row = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (row[x] > 0 && keep[static_cast<std::size_t>(row[x])]) all.emplace_back(box.x + x, box.y + y);
        }
    }
    if (all.size() < static_cast<std::size_t>(kMinPieceArea)) return {};
    cv::Point2d centroid(0.0, 0.0);
    for (const auto& p : all) centroid += cv::Point2d(p);
    centroid /= static_cast<double>(all.size());
    const cv::Point2d out = outwards(view.projection, centroid);
    if (out.x == 0.0 && out.y == 0.0) return {};

    // The line that holds most changed pixels within a barrel's width, among the directions a
    // dart can take in the picture: along the board's normal, leaning by up to 35 degrees on the
    // board, which the view can turn a little further. The stem and the middle of the flight lie
    // on it; a shadow or a patch crosses it and adds only its own width.
    constexpr double kMaxLeanDeg = 45.0, kStepDeg = 1.5;
    const int half = std::max(1, static_cast<int>(std::lround(params.view_corridor_px)));
    const std::size_t step = std::max<std::size_t>(1, all.size() / 20000);  // plenty for a line
    // The sampled pixels about the centroid, and how far the farthest lies: every direction's
    // offsets across it fall within that reach, so one pass per direction bins them.
    std::vector<double> offsetX, offsetY;
    std::vector<int> weight;  // 1 for a pixel that counts towards the line, 0 for one on the board
    double reach = 0.0;
    const cv::Point2d shift = chainShift(params);
    const std::vector<OtherChange> none;
    const OnBoardTest onBoard(view, params.shadow_by_cameras ? others : none, shift);
    const bool offBoardLine = params.line_off_board && onBoard.valid();
    std::size_t standing = 0;
    for (std::size_t i = 0; i < all.size(); i += step) {
        const cv::Point2d d = cv::Point2d(all[i]) - centroid;
        offsetX.push_back(d.x);
        offsetY.push_back(d.y);
        reach = std::max(reach, std::hypot(d.x, d.y));
        const bool lying = offBoardLine && onBoard.onBoard(cv::Point2d(all[i]));
        weight.push_back(lying ? 0 : 1);
        if (!lying) ++standing;
    }
    if (static_cast<double>(standing * step) < leastDart) std::fill(weight.begin(), weight.end(), 1);
    // Rounded half away from zero, as std::lround, without the call.
    const auto nearest = [](double a) {
        return a >= 0.0 ? static_cast<long>(a + 0.5) : -static_cast<long>(-a + 0.5);
    };
    cv::Point2d direction = out;
    double line = 0.0;
    int bestCount = -1;
    std::vector<int> histogram;
    const int first = static_cast<int>(std::floor(-reach)) - 1, bins = static_cast<int>(std::ceil(reach)) - first + 2;
    for (double lean = -kMaxLeanDeg; lean <= kMaxLeanDeg + 1e-9; lean += kStepDeg) {
        const double r = lean * CV_PI / 180.0;
        const cv::Point2d u(out.x * std::cos(r) - out.y * std::sin(r), out.x * std::sin(r) + out.y * std::cos(r));
        const cv::Point2d n(-u.y, u.x);
        histogram.assign(static_cast<std::size_t>(bins), 0);
        for (std::size_t i = 0; i < offsetX.size(); ++i) {
            histogram[static_cast<std::size_t>(nearest(offsetX[i] * n.x + offsetY[i] * n.y) - first)] += weight[i];
        }
        int window = 0;
        for (int b = 0; b < bins + half; ++b) {
            if (b < bins) window += histogram[static_cast<std::size_t>(b)];
            if (b - 2 * half - 1 >= 0) window -= histogram[static_cast<std::size_t>(b - 2 * half - 1)];
            if (window > bestCount) {
                bestCount = window;
                direction = u;
                line = first + b - half;
            }
        }
    }
    const cv::Point2d across(-direction.y, direction.x);

    // Along that line, the body: the longest stretch without a gap wider than the mask can leave
    // in a shaft. Its end nearest the board is the point, the other the flight.
    std::vector<std::pair<double, double>> onLine;  // (along, across)
    for (const auto& p : all) {
        const cv::Point2d d = cv::Point2d(p) - centroid;
        const double a = d.dot(across);
        if (std::abs(a - line) <= params.view_corridor_px) onLine.emplace_back(d.dot(direction), a);
    }
    if (onLine.empty()) return {};
    std::sort(onLine.begin(), onLine.end());
    std::size_t runStart = 0, bestStart = 0, bestEnd = 0;
    for (std::size_t i = 1; i <= onLine.size(); ++i) {
        if (i == onLine.size() || onLine[i].first - onLine[i - 1].first > params.tip_gap_px) {
            if (i - runStart > bestEnd - bestStart) {
                bestStart = runStart;
                bestEnd = i;
            }
            runStart = i;
        }
    }
    double pointAlong = onLine[bestStart].first;
    const double tailAlong = onLine[bestEnd - 1].first;
    if (tailAlong - pointAlong < kMinTipDistance) return {};
    const double maskEndAlong = pointAlong;
    // What of the line past the point lies on the board (a shadow) is left behind.
    bool shadowCut = false;
    if (onBoard.valid()) {
        const double cut = onBoardStretchEnd(onLine, bestStart, bestEnd, centroid, direction, across, onBoard, params);
        shadowCut = cut > pointAlong;
        pointAlong = cut;
    }
    // The point's place across the line: the middle of the end slice.
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = bestStart; i < bestEnd && onLine[i].first <= pointAlong + params.tip_end_slice_px; ++i) {
        if (onLine[i].first < pointAlong) continue;
        sum += onLine[i].second;
        ++count;
    }
    double pointAcross = count > 0 ? sum / count : line;
    if (params.point_across_by_barrel) pointAcross = barrelAcrossAt(onLine, bestStart, bestEnd, pointAlong, params, pointAcross);
    cv::Point2d tip = centroid + direction * (pointAlong + params.tip_backoff_px) + across * pointAcross - shift;
    // Followed on, the point would run along the shadow again.
    const bool acrossByPoint = params.point_across_by_point && !difference.empty() && difference.type() == CV_8UC1;
    if (params.follow_point && !difference.empty() && !shadowCut) {
        const ShadowColours shadowColours{colours.frame, colours.reference, params.shadow_min_ratio,
                                          params.shadow_max_chroma};
        // Where the point shows on past the mask's end, it is followed from its own place across.
        if (acrossByPoint) {
            tip += across * pointOffsetAcross(difference, tip, -direction, across, params.point_across_point_px,
                                              params.view_corridor_px, params.point_least_contrast);
        }
        const double followed = followPoint(difference, tip, -direction, pointReachPx(view.projection, tip), params.follow_faint_point,
                               params.follow_faint_point && params.follow_point_run,
                               params.run_stops_at_shadow && colours.valid() ? &shadowColours : nullptr);
        tip -= direction * followed;
    } else if (params.follow_point && params.shadow_cut_run && !difference.empty() && shadowCut && colours.valid()) {
        // Cut where the other cameras stop confirming the line on the board; near the point the
        // dart stands low and its own picture lands on the board by the others' masks too, so
        // the cut falls on the dart. From there the point runs on no farther than the mask's end,
        // and stops where the colours show its shadow.
        const ShadowColours shadowColours{colours.frame, colours.reference, params.shadow_min_ratio,
                                          params.shadow_max_chroma};
        const double followed = runPoint(difference, tip, -direction, pointReachPx(view.projection, tip), pointAlong - maskEndAlong,
                            &shadowColours);
        tip -= direction * followed;
    }
    if (acrossByPoint) {
        tip += across * pointOffsetAcross(difference, tip, direction, across, params.point_across_point_px,
                                          params.view_corridor_px, params.point_least_contrast);
    }
    const cv::Point2d tail = centroid + direction * tailAlong + across * line - shift;
    const cv::Point2d centre = centroid + direction * (0.5 * (pointAlong + tailAlong)) + across * line - shift;
    DartReading reading;
    if (shadowCut) {
        const cv::Point2d end = centroid + direction * (maskEndAlong + params.tip_backoff_px) + across * line - shift;
        reading.shadow_left = true;
        reading.mask_end = cv::Point2f(static_cast<float>(end.x), static_cast<float>(end.y));
    }
    reading.tip = cv::Point2f(static_cast<float>(tip.x), static_cast<float>(tip.y));
    reading.tail = cv::Point2f(static_cast<float>(tail.x), static_cast<float>(tail.y));
    reading.centre = cv::Point2f(static_cast<float>(centre.x), static_cast<float>(centre.y));
    const double perMm = normalPxPerMm(view.projection, tip);
    if (perMm > 0.0) reading.span_mm = std::hypot(tail.x - tip.x, tail.y - tip.y) / perMm;
    return reading;
}

}  // namespace

DartReading readDart(const cv::Mat& mask, const DartParams& params, bool debug, int cameraIndex,
                     std::vector<cv::Mat>& debugPictures, const cv::Mat& difference,
                     const std::vector<OtherChange>& others, const cv::Mat& frameBgr, const cv::Mat& referenceBgr) {
    if (params.tip_method == TipMethod::DartAxis && params.use_views && cameraIndex >= 0 &&
        static_cast<std::size_t>(cameraIndex) < params.views.size() && params.views[cameraIndex].valid && !mask.empty()) {
        const BoardView& view = params.views[static_cast<std::size_t>(cameraIndex)];
        // The least that can be a dart shrinks with the board in the picture.
        const double leastDart =
            params.standing_by_board
                ? std::min(kMinPieceArea, boardLeastDart(params, static_cast<std::size_t>(cameraIndex)))
                : kMinPieceArea;
        const ColourPair colours{frameBgr, referenceBgr};
        DartReading reading = readDartOnView(mask, view, params, difference, others, leastDart, colours);
        reading.by_view = true;
        return reading;
    }
    if (params.tip_method == TipMethod::FarthestHullPoint) {
        const auto tipAndCentre = detectTipAndCenter(mask, debug, cameraIndex, debugPictures);
        DartReading reading;
        reading.tip = tipAndCentre.first;
        reading.centre = tipAndCentre.second;
        return reading;
    }
    const cv::Point2f none(0.f, 0.f);
    if (mask.empty()) return {};

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<MaskPiece> pieces;
    double largestArea = 0.0;
    std::size_t largestContour = contours.size();
    for (std::size_t i = 0; i < contours.size(); ++i) {
        MaskPiece piece;
        piece.contour = i;
        piece.area = cv::contourArea(contours[i]);
        if (piece.area >= kMaxPieceArea) continue;  // a hand, not a dart
        piece.main = piece.area > kMinPieceArea;
        piece.chained = piece.main;
        piece.pixels = filledPixels(contours[i]);
        if (piece.pixels.empty()) continue;
        if (!piece.main && static_cast<int>(piece.pixels.size()) < params.tip_min_piece_pixels) continue;
        cv::Point2d sum(0.0, 0.0);
        for (const auto& p : piece.pixels) sum += cv::Point2d(p);
        piece.centroid = sum / static_cast<double>(piece.pixels.size());
        pieces.push_back(std::move(piece));
    }
    if (params.single_dart) chainOneDart(pieces, mask.size(), params);
    for (const auto& piece : pieces) {
        if (piece.main && piece.chained && piece.area > largestArea) {
            largestArea = piece.area;
            largestContour = piece.contour;
        }
    }
    if (largestContour == contours.size()) return {};
    const cv::Moments m = cv::moments(contours[largestContour]);
    if (m.m00 == 0.0) return {};
    const cv::Point2d shift = chainShift(params);
    const cv::Point2d rawCentre(m.m10 / m.m00, m.m01 / m.m00);

    const auto chainedPixels = [&pieces](const std::function<bool(const cv::Point&)>& keep) {
        std::vector<cv::Point> pixels;
        for (const auto& piece : pieces) {
            if (!piece.chained) continue;
            for (const auto& p : piece.pixels) {
                if (keep(p)) pixels.push_back(p);
            }
        }
        return pixels;
    };

    // The axis through the pieces within the limits; the flight's wings lie about it and pull
    // the centroid (the fit's origin) towards the flight end.
    const Axis whole = fitAxis(chainedPixels([](const cv::Point&) { return true; }), {1.0, 0.0});
    double lo = 0.0, hi = 0.0;
    for (const auto& p : chainedPixels([](const cv::Point&) { return true; })) {
        lo = std::min(lo, whole.along(p));
        hi = std::max(hi, whole.along(p));
    }
    // The point is never at an end cut by the picture border; otherwise it is the end farther
    // from the centroid.
    bool loCut = false, hiCut = false;
    for (const auto& p : chainedPixels([&](const cv::Point& q) { return onBorder(q, mask.size()); })) {
        const double s = whole.along(p);
        if (s <= lo + params.tip_end_slice_px) loCut = true;
        if (s >= hi - params.tip_end_slice_px) hiCut = true;
    }
    bool towardsHi = hi >= -lo;
    if (loCut != hiCut) towardsHi = loCut;
    const cv::Point2d pointwards = towardsHi ? whole.dir : -whole.dir;

    // Follow the dart towards its point: the mask often loses the shaft where it crosses a
    // background of its own shade, leaving pieces too small for the limits along its line.
    const double cone = std::tan(params.tip_cone_deg * CV_PI / 180.0);
    Axis local = whole;
    double end = 0.0;
    for (;;) {
        const Axis guide{whole.origin, pointwards};
        double reach = -1e300;
        for (const auto& p : chainedPixels([](const cv::Point&) { return true; })) reach = std::max(reach, guide.along(p));
        local = fitAxis(
            chainedPixels([&](const cv::Point& p) { return guide.along(p) >= reach - params.tip_local_px; }),
            pointwards);
        end = -1e300;
        for (const auto& p : chainedPixels([](const cv::Point&) { return true; })) end = std::max(end, local.along(p));

        MaskPiece* next = nullptr;
        double nextStart = 0.0;
        for (auto& piece : pieces) {
            if (piece.chained) continue;
            double start = 1e300, stop = -1e300;
            for (const auto& p : piece.pixels) {
                start = std::min(start, local.along(p));
                stop = std::max(stop, local.along(p));
            }
            if (stop <= end || start - end > params.tip_gap_px) continue;
            const double beyond = std::max(0.0, local.along(piece.centroid) - end);
            if (std::abs(local.aside(piece.centroid)) > params.tip_corridor_px + cone * beyond) continue;
            if (!next || start < nextStart) {
                next = &piece;
                nextStart = start;
            }
        }
        if (!next) break;
        next->chained = true;
    }

    // The point: the middle of the end slice, moved back by the chain's widening and shift.
    double sumAside = 0.0;
    int count = 0;
    for (const auto& p : chainedPixels([&](const cv::Point& q) { return local.along(q) >= end - params.tip_end_slice_px; })) {
        sumAside += local.aside(p);
        ++count;
    }
    const double offset = count > 0 ? sumAside / count : 0.0;
    const cv::Point2d across(-local.dir.y, local.dir.x);
    const cv::Point2d rawTip = local.origin + local.dir * (end - params.tip_backoff_px) + across * offset;
    const cv::Point2d tipPoint = rawTip - shift;
    const cv::Point2d centrePoint = rawCentre - shift;
    // The far end of the dart along the whole axis, moved back like the point.
    const cv::Point2d tailPoint = whole.origin + whole.dir * (towardsHi ? lo : hi) - shift;
    const cv::Point2f centre(static_cast<float>(centrePoint.x), static_cast<float>(centrePoint.y));
    cv::Point2f tip = none;
    const double distance = std::hypot(tipPoint.x - centrePoint.x, tipPoint.y - centrePoint.y);
    if (distance > kMinTipDistance) {
        tip = cv::Point2f(static_cast<float>(tipPoint.x), static_cast<float>(tipPoint.y));
    } else {
        LOG_DEBUG("No tip found - dart too short: " + fixed(distance));
    }

    if (debug) {
        cv::Mat annotated;
        cv::cvtColor(mask, annotated, mask.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
        int chained = 0;
        for (const auto& piece : pieces) {
            chained += piece.chained ? 1 : 0;
            const cv::Vec3b colour = piece.main      ? cv::Vec3b(0, 255, 0)
                                     : piece.chained ? cv::Vec3b(0, 200, 255)
                                                     : cv::Vec3b(90, 90, 90);
            for (const auto& p : piece.pixels) annotated.at<cv::Vec3b>(p) = colour;
        }
        cv::line(annotated, whole.origin + whole.dir * lo, whole.origin + whole.dir * hi, cv::Scalar(255, 0, 255), 1);
        cv::line(annotated, rawTip, rawTip - local.dir * params.tip_local_px, cv::Scalar(255, 255, 0), 1);
        cv::circle(annotated, centre, 5, cv::Scalar(255, 0, 0), -1);
        cv::putText(annotated, "CENTER", centre + cv::Point2f(8, -8), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(255, 0, 0), 1);
        const bool tipFound = std::hypot(tip.x, tip.y) > 0.0;
        if (tipFound) {
            cv::circle(annotated, tip, 6, cv::Scalar(0, 0, 255), -1);
            cv::putText(annotated, "TIP", tip + cv::Point2f(8, -8), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                        cv::Scalar(0, 0, 255), 1);
        }
        const std::string text = "Pieces: " + std::to_string(chained) + " | Largest: " + fixed(largestArea) +
                                 " | Dist: " + fixed(distance) + (tipFound ? " | TIP FOUND" : " | NO TIP");
        cv::putText(annotated, text, cv::Point(10, annotated.rows - 15), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(0, 255, 255), 1);
        writeDebug("tip_detection_cam_", cameraIndex, annotated);
        debugPictures.push_back(annotated);
    }
    DartReading reading;
    reading.tip = tip;
    reading.centre = centre;
    if (tip != none) reading.tail = cv::Point2f(static_cast<float>(tailPoint.x), static_cast<float>(tailPoint.y));
    return reading;
}

DartStateResult processDartState(const std::vector<cv::Mat>& currentFrames,
                                 const std::vector<cv::Mat>& backgroundFrames, bool movementFinished, bool debug,
                                 const DartParams& params) {
    DartStateResult result;
    const std::size_t cameras = currentFrames.size();

    if (!initialized) {
        accumulated_frames.resize(cameras);
        working_backgrounds.resize(cameras);
        if (debug) createStreamers();
        initialized = true;
    }
    if (accumulated_frames.size() < cameras) accumulated_frames.resize(cameras);
    if (working_backgrounds.size() < cameras) working_backgrounds.resize(cameras);
    if (previous_states.size() < cameras) previous_states.resize(cameras, CLEAN);

    if (accumulated_colour.size() < cameras) accumulated_colour.resize(cameras);
    if (working_colour.size() < cameras) working_colour.resize(cameras);
    const bool colour = params.light_proof;

    if (movementFinished && !collecting_frames) {
        collecting_frames = true;
        frames_collected = 0;
        // Sums of 8-bit frames are whole numbers: in 16 bits they stay exact up to 257 frames, at
        // half the memory that float sums pass through on every frame.
        const int depth = params.stability_frames <= 257 ? CV_16U : CV_32F;
        for (std::size_t i = 0; i < cameras; ++i) {
            const cv::Mat& frame = currentFrames[i];
            accumulated_frames[i] = frame.empty() ? cv::Mat() : cv::Mat::zeros(frame.size(), CV_MAKETYPE(depth, 1));
            accumulated_colour[i] = frame.empty() || !colour || frame.channels() != 3
                                        ? cv::Mat()
                                        : cv::Mat::zeros(frame.size(), CV_MAKETYPE(depth, 3));
        }
    } else if (!collecting_frames) {
        return result;
    }

    // Each camera's sums are its own, so the cameras are summed side by side.
    cv::parallel_for_(cv::Range(0, static_cast<int>(cameras)), [&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            const cv::Mat& frame = currentFrames[i];
            cv::Mat& sum = accumulated_frames[i];
            if (frame.empty() || sum.empty() || sum.size() != frame.size()) continue;
            // Accumulated in place: a fresh copy of every frame in the sum's depth costs more in
            // page faults than the sum.
            cv::add(sum, toGrey(frame), sum, cv::noArray(), sum.depth());
            cv::Mat& colourSum = accumulated_colour[i];
            if (!colourSum.empty() && colourSum.size() == frame.size() && frame.channels() == 3) {
                cv::add(colourSum, frame, colourSum, cv::noArray(), colourSum.depth());
            }
        }
    });
    ++frames_collected;
    if (frames_collected < params.stability_frames) return result;
    collecting_frames = false;

    // Judgement.
    if (debug && std::system("mkdir -p debug_frames/dart_processing") != 0) {
        LOG_WARN("Could not create debug_frames/dart_processing");
    }
    std::vector<cv::Mat> debugDiffs, debugThreshs, debugThreshDiffs, debugTips;
    if (debug) {
        debugDiffs.resize(cameras);
        debugThreshs.resize(cameras);
        debugThreshDiffs.resize(cameras);
    }

    result.camera_results.resize(cameras);
    // Counting only new changes, a camera's picture after its dart is kept only once the cameras
    // together agree the dart is there: one that counted alone would otherwise take the dart into
    // its picture and never see it as new again.
    const bool deferred = params.count_new_change_only;
    std::vector<cv::Mat> pendingGrey(cameras), pendingColour(cameras);
    bool sawClean = false;

    // What one camera's collection shows, worked out from its pictures alone: the change against
    // the empty board and, over the bar, the change since its previous dart and the dart read
    // from it. Nothing shared is written here, so cameras can be worked out side by side.
    struct Judged {
        bool judgeable = false;
        bool lightProof = false;
        cv::Mat avg, avgColour, diff, mask, region;
        int changed = 0, total = 0;
        double dartPercent = kDartChangePercent;
        bool overBar = false;
        cv::Mat newDart, newDifference;
        cv::Mat newReference;  // light-proof: the colour picture the new dart is told against
        cv::Mat newDartWide;  // the new dart widened, for the other cameras' readings
        int newPixels = 0;
        bool read = false;
        DartReading reading;
    };
    std::vector<Judged> judged(cameras);
    // Other cameras' new changes are known to a camera's reading only when every camera is
    // judged before any is read, as counting only new changes allows.
    const bool crossCheck = deferred && params.shadow_by_cameras && params.use_views;
    const auto judge = [&](std::size_t i) {
        Judged& j = judged[i];
        const cv::Mat& sum = accumulated_frames[i];
        j.judgeable = i < backgroundFrames.size() && !backgroundFrames[i].empty() && !sum.empty() &&
                      backgroundFrames[i].size() == sum.size() && frames_collected > 0;
        if (!j.judgeable) return;
        sum.convertTo(j.avg, CV_8U, 1.0 / frames_collected);
        // Light-proof judging compares colour pictures: the average of the collection against
        // the empty board and against the camera's picture after its previous dart.
        j.lightProof = colour && !accumulated_colour[i].empty() && backgroundFrames[i].channels() == 3;
        if (j.lightProof) {
            accumulated_colour[i].convertTo(j.avgColour, CV_8UC3, 1.0 / frames_collected);
            j.diff = lightProofDifference(backgroundFrames[i], j.avgColour, params);
            j.mask = maskFromDifference(j.diff, params);
        } else {
            j.mask = changeMask(toGrey(backgroundFrames[i]), j.avg, params, debug ? &j.diff : nullptr);
        }
        j.region = i < params.board_regions.size() && params.board_regions[i].size() == j.mask.size()
                       ? params.board_regions[i]
                       : cv::Mat();
        // The region decides whether something changed; the dart is read off the whole mask, so a
        // flight standing out beyond the region still gives the dart its axis.
        j.changed = cv::countNonZero(j.region.empty() ? j.mask : (j.mask & j.region));
        j.total = j.mask.rows * j.mask.cols;
        // The bar for a dart, in percent of the picture.
        if (j.total > 0) j.dartPercent = std::min(j.dartPercent, 100.0 * boardLeastDart(params, i) / j.total);
        j.overBar = static_cast<float>(j.changed) / static_cast<float>(j.total) * 100.0f >= j.dartPercent;
        if (!j.overBar) return;
        // Only what changed since this camera's previous dart belongs to the new one.
        const cv::Mat& working = working_backgrounds[i];
        if (j.lightProof) {
            const cv::Mat& previousColour = working_colour[i];
            if (previousColour.empty() || previousColour.size() != j.avgColour.size()) {
                j.newDart = j.mask;
                j.newDifference = j.diff;
                j.newReference = backgroundFrames[i];
            } else {
                j.newReference = previousColour;
                j.newDifference = lightProofDifference(previousColour, j.avgColour, params);
                j.newDart = maskFromDifference(j.newDifference, params);
            }
        } else if (working.empty() || working.size() != j.avg.size()) {
            j.newDart = j.mask;
            j.newDifference = j.diff;
        } else {
            j.newDart = changeMask(working, j.avg, params, &j.newDifference);
        }
        j.newPixels = cv::countNonZero(j.region.empty() ? j.newDart : (j.newDart & j.region));
        const double newShare = j.newPixels * 100.0 / static_cast<double>(j.total);
        if (params.count_new_change_only && (newShare < j.dartPercent || newShare > params.max_dart_percent)) return;
        j.read = true;
        if (crossCheck) {
            // A pixel or two of calibration and of the masks' edges between two cameras.
            cv::dilate(j.newDart, j.newDartWide, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
        }
    };
    const auto read = [&](std::size_t i, std::vector<cv::Mat>& tips) {
        Judged& j = judged[i];
        if (!j.read) return;
        std::vector<OtherChange> others;
        for (std::size_t k = 0; crossCheck && k < cameras; ++k) {
            if (k == i || !judged[k].read || judged[k].newDartWide.empty() || k >= params.views.size() ||
                !params.views[k].valid) {
                continue;
            }
            others.push_back({judged[k].newDartWide, params.views[k].projection});
        }
        j.reading = readDart(j.newDart, params, debug, static_cast<int>(i), tips, j.newDifference, others,
                             j.lightProof ? j.avgColour : cv::Mat(), j.newReference);
    };
    // Counting only new changes, no camera's judgement touches another's pictures, so the cameras
    // are worked out side by side; otherwise a camera that sees the board clear lets the later
    // ones go of their pictures, and they are worked out in turn. Debug pictures keep camera order.
    const bool sideBySide = deferred && !debug && params.cameras_side_by_side;
    if (sideBySide) {
        cv::parallel_for_(cv::Range(0, static_cast<int>(cameras)), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) judge(static_cast<std::size_t>(i));
        });
        cv::parallel_for_(cv::Range(0, static_cast<int>(cameras)), [&](const cv::Range& range) {
            std::vector<cv::Mat> unused;
            for (int i = range.start; i < range.end; ++i) read(static_cast<std::size_t>(i), unused);
        });
    } else if (deferred) {
        for (std::size_t i = 0; i < cameras; ++i) judge(i);
    }
    for (std::size_t i = 0; i < cameras; ++i) {
        if (!sideBySide) {
            if (!deferred) judge(i);
            read(i, debugTips);
        }
        Judged& j = judged[i];
        CameraDetectionResult& camera = result.camera_results[i];
        const int index = static_cast<int>(i);
        const DartBoardState previous = previous_states[i];
        if (!j.judgeable) {
            // No picture to judge: the camera abstains by repeating its last state.
            camera.detected_state = previous;
            if (debug) debugTips.emplace_back();
            continue;
        }
        if (j.lightProof) {
            result.averaged_frames.resize(cameras);
            result.averaged_frames[i] = j.avgColour;
        }
        camera.total_changed_pixels = j.changed;
        camera.total_pixels = j.total;
        camera.change_ratio = static_cast<float>(j.changed) / static_cast<float>(j.total) * 100.0f;

        if (debug) {
            writeDebug("diff_cam_", index, j.diff);
            writeDebug("thresh_cam_", index, j.mask);
            writeDebug("averaged_cam_", index, j.avg);
            debugDiffs[i] = j.diff;
            debugThreshs[i] = j.mask;
        }

        DartBoardState guess;
        if (j.overBar) {
            guess = static_cast<DartBoardState>(std::min<int>(previous + 1, DART_3));
            if (!j.read) {
                // Nothing new since this camera's previous dart, or far more than a dart: the
                // camera keeps its count and its picture of the board.
                previous_states[i] = previous;
                camera.detected_state = previous;
                if (debug) debugTips.emplace_back();
                continue;
            }
            if (deferred) {
                if (j.lightProof) pendingColour[i] = j.avgColour.clone();
                pendingGrey[i] = j.avg.clone();
            } else {
                if (j.lightProof) working_colour[i] = j.avgColour.clone();
                working_backgrounds[i] = j.avg.clone();
            }
            if (debug) {
                writeDebug("diff_thresh_cam_", index, j.newDart);
                debugThreshDiffs[i] = j.newDart;
            }
            const DartReading& reading = j.reading;
            if (std::hypot(reading.tip.x, reading.tip.y) > 0.0) {
                camera.tip_position = reading.tip;
                camera.center_position = reading.centre;
                camera.tip_found = true;
                if (std::hypot(reading.tail.x, reading.tail.y) > 0.0) {
                    camera.tail_position = reading.tail;
                    camera.tail_found = true;
                    camera.ends_by_view = reading.by_view;
                }
                camera.shadow_left = reading.shadow_left;
                camera.mask_end_position = reading.mask_end;
                camera.span_mm = reading.span_mm;
            }
        } else {
            guess = CLEAN;
            sawClean = true;
            if (!deferred) {
                for (auto& background : working_backgrounds) background.release();
                for (auto& background : working_colour) background.release();
            }
            if (debug) {
                const cv::Mat emptyTip = cv::Mat::zeros(j.mask.size(), CV_8UC3);
                writeDebug("tip_detection_cam_", index, emptyTip);
                debugTips.push_back(emptyTip);
            }
        }
        if (debug) {
            LOG_INFO("STATE GUESS: From: " + getDartBoardStateName(previous) + " -> " +
                     getDartBoardStateName(guess));
        }
        previous_states[i] = guess;
        camera.detected_state = guess;
    }

    const DartBoardState p = best_previous_state;
    int clean = 0;
    int up = 0;
    for (const auto& camera : result.camera_results) {
        if (camera.detected_state == CLEAN) ++clean;
        if (camera.detected_state > p) ++up;
    }
    DartBoardState next = p;
    if (result.camera_results.empty()) next = p;
    else if (clean >= 2) next = CLEAN;
    else if (up >= 2) next = static_cast<DartBoardState>(std::min<int>(p + 1, DART_3));

    if (deferred && next == CLEAN && sawClean) {
        for (auto& background : working_backgrounds) background.release();
        for (auto& background : working_colour) background.release();
    } else if (deferred && next > p) {
        for (std::size_t i = 0; i < cameras; ++i) {
            if (!pendingGrey[i].empty()) working_backgrounds[i] = pendingGrey[i];
            if (!pendingColour[i].empty()) working_colour[i] = pendingColour[i];
        }
    }
    LOG_DEBUG("FINAL State: From: " + getDartBoardStateName(p) + " -> " + getDartBoardStateName(next));
    LOG_INFO("");
    std::fill(previous_states.begin(), previous_states.end(), next);
    result.previous_state = p;
    result.current_state = next;
    best_previous_state = next;

    if (debug) {
        try {
            if (dart_diff_streamer) dart_diff_streamer->push(debug::createCombinedFrame(debugDiffs, "dart_diffs"));
            if (dart_thresh_streamer) {
                dart_thresh_streamer->push(debug::createCombinedFrame(debugThreshs, "dart_threshs"));
            }
            if (dart_thresh_diff_streamer) {
                dart_thresh_diff_streamer->push(debug::createCombinedFrame(debugThreshDiffs, "dart_thresh_diffs"));
            }
            if (dart_tip_streamer) dart_tip_streamer->push(debug::createCombinedFrame(debugTips, "dart_tips"));
        } catch (const std::exception& e) {
            LOG_ERROR(std::string("Error pushing debug frames: ") + e.what());
        }
    }
    return result;
}

void abandonCollection() {
    collecting_frames = false;
    frames_collected = 0;
}

void resetX86State() {
    previous_states.assign(3, CLEAN);
    best_previous_state = CLEAN;
    initialized = false;
    collecting_frames = false;
    frames_collected = 0;
    accumulated_frames.clear();
    working_backgrounds.clear();
    accumulated_colour.clear();
    working_colour.clear();
    dart_diff_streamer.reset();
    dart_thresh_streamer.reset();
    dart_thresh_diff_streamer.reset();
    dart_tip_streamer.reset();
}

}  // namespace dart_processing
