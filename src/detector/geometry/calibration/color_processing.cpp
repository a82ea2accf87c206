#include "color_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace color_processing {

namespace {

// k is the full width of the kernel in pixels, so an odd k gives it a true centre pixel.
cv::Mat ellipseKernel(int k) {
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
}

// Closing dilates and then erodes with the same kernel, so gaps narrower than about k pixels fill
// while the outer outline stays roughly where it was. The mask is overwritten.
void closeInPlace(cv::Mat& mask, int k) {
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, ellipseKernel(k));
}

}  // namespace

// Scales the three top-row shifts by the row's height in the picture: close to 0 at the bottom,
// 0.5 halfway up. With 400 rows, y = 100 gives 0.75, which the curve bends to about 0.665, so a
// shift of 10 becomes 7. rows must not be zero.
cv::Vec3i redRowShift(int y, int rows, const ColorParams& params) {
    float verticalFactor = static_cast<float>(rows - y) / static_cast<float>(rows);
    if (verticalFactor > 0.5f) {
        // Continuous at 0.5, flatter towards the top row (about 0.787 there).
        verticalFactor = static_cast<float>(
            0.5 + 0.5 * std::pow(static_cast<double>(verticalFactor) - 0.5, 0.8));
    }
    // Round half to even, as the default floating-point rounding mode does.
    return cv::Vec3i(static_cast<int>(std::nearbyint(params.topRedHueShift * verticalFactor)),
                     static_cast<int>(std::nearbyint(params.topRedSatShift * verticalFactor)),
                     static_cast<int>(std::nearbyint(params.topRedValShift * verticalFactor)));
}

// For callers that need only the masks; the HSV picture is computed and dropped.
void buildColorMasks(const cv::Mat& roiFrame, cv::Mat& redMask, cv::Mat& greenMask,
                     const ColorParams& params) {
    cv::Mat hsv;
    buildColorMasks(roiFrame, redMask, greenMask, hsv, params);
}

// Expects an 8-bit BGR picture. The masks come back as 0 or 255 per pixel, and hsv holds the
// smoothed picture, so later thresholds on it see the same values as the ones here. Red and green
// are tested independently, so a pixel can end up in both masks once the closings have run.
void buildColorMasks(const cv::Mat& roiFrame, cv::Mat& redMask, cv::Mat& greenMask, cv::Mat& hsv,
                     const ColorParams& params) {
    const int cols = roiFrame.cols;
    const int rows = roiFrame.rows;

    // The bilateral filter evens out noise inside a field but keeps the edges between fields,
    // which a plain blur would mix into false hues. It needs a destination separate from its
    // source.
    cv::Mat smoothed;
    cv::bilateralFilter(roiFrame, smoothed, params.bilateralD, params.bilateralSigmaColor,
                        params.bilateralSigmaSpace);
    cv::cvtColor(smoothed, hsv, cv::COLOR_BGR2HSV);

    // Light falls off towards the top of the board, so red there is accepted duller.
    cv::Mat adaptiveRedMask = cv::Mat::zeros(hsv.size(), CV_8UC1);
    // Red lies at both ends of the hue circle, so each row needs two ranges, one per end, joined
    // afterwards.
    cv::Mat rowMask1, rowMask2;
    for (int y = 0; y < rows; ++y) {
        const cv::Vec3i shift = redRowShift(y, rows, params);
        const cv::Mat row = hsv.row(y);
        // The hue shift moves both ends of this range, while the saturation and value shifts lower
        // only the floor. The floors are held at 0 or above.
        cv::inRange(row,
                    cv::Scalar(params.redLowHue1 + shift[0], std::max(0, params.redLowSat1 - shift[1]),
                               std::max(0, params.redLowVal1 - shift[2])),
                    cv::Scalar(params.redHighHue1 + shift[0], params.redHighSat1, params.redHighVal1),
                    rowMask1);
        // The range at the far end of the hue circle keeps its hue limits; only its saturation and
        // value floors follow the row.
        cv::inRange(row,
                    cv::Scalar(params.redLowHue2, params.redLowSat2 - shift[1],
                               params.redLowVal2 - shift[2]),
                    cv::Scalar(params.redHighHue2, params.redHighSat2, params.redHighVal2), rowMask2);
        // This header points into adaptiveRedMask. Size and type already match the result, so the
        // OR writes straight into that row instead of allocating a new matrix.
        cv::Mat target = adaptiveRedMask.row(y);
        cv::bitwise_or(rowMask1, rowMask2, target);
    }

    // The unshifted ranges are still needed because shifting moves the first hue range instead of
    // widening it. If a range of 0 to 10 were shifted by 5, it would accept 5 to 15 and lose hues
    // 0 to 4; the union brings them back.
    cv::Mat plain1, plain2;
    cv::inRange(hsv, cv::Scalar(params.redLowHue1, params.redLowSat1, params.redLowVal1),
                cv::Scalar(params.redHighHue1, params.redHighSat1, params.redHighVal1), plain1);
    cv::inRange(hsv, cv::Scalar(params.redLowHue2, params.redLowSat2, params.redLowVal2),
                cv::Scalar(params.redHighHue2, params.redHighSat2, params.redHighVal2), plain2);
    redMask = plain1 | plain2 | adaptiveRedMask;

    cv::inRange(hsv, cv::Scalar(params.greenLowHue, params.greenLowSat, params.greenLowVal),
                cv::Scalar(params.greenHighHue, params.greenHighSat, params.greenHighVal), greenMask);

    closeInPlace(redMask, params.basicCloseKernelSize);
    closeInPlace(greenMask, params.basicCloseKernelSize);

    // The bull's-eye is small and easily broken up; widen the red found near the middle.
    cv::Mat centerMask = cv::Mat::zeros(redMask.size(), CV_8UC1);
    // A rectangle around the picture's middle reaching cols / bullsEyeRegionSize to each side, and
    // likewise for rows. With a size of 8 and 800 columns it starts at 400 - 100 = 300 and is 800
    // / 4 = 200 wide. The size must be at least 2, or the halved divisor becomes zero.
    const cv::Rect center(cols / 2 - cols / params.bullsEyeRegionSize,
                          rows / 2 - rows / params.bullsEyeRegionSize,
                          cols / (params.bullsEyeRegionSize / 2), rows / (params.bullsEyeRegionSize / 2));
    cv::rectangle(centerMask, center, cv::Scalar(255), cv::FILLED);
    // Work on a copy: masking redMask itself would erase all red outside the middle. The dilated
    // copy is OR-ed back, so this step only adds red.
    cv::Mat bullsEyeMask = redMask.clone();
    cv::bitwise_and(bullsEyeMask, centerMask, bullsEyeMask);
    cv::dilate(bullsEyeMask, bullsEyeMask, ellipseKernel(params.bullsEyeDilateKernel));
    cv::bitwise_or(redMask, bullsEyeMask, redMask);
}

namespace {

// Drops red whose hue lies far from the commonest hue of the strongly coloured pixels of
// `named` (HSV channels of the frame); keeps everything when too few pixels name a hue.
void keepBoardRedHue(const std::vector<cv::Mat>& hsvChannels, const cv::Mat& named, cv::Mat& redMask,
                     const ColorParams& params) {
    // OpenCV stores 8-bit hue in steps of two degrees, so 180 bins cover the whole circle.
    std::array<int, 180> histogram{};
    int count = 0;
    for (int y = 0; y < named.rows; ++y) {
        const uchar* m = named.ptr<uchar>(y);
        const uchar* h = hsvChannels[0].ptr<uchar>(y);
        const uchar* s = hsvChannels[1].ptr<uchar>(y);
        for (int x = 0; x < named.cols; ++x) {
            // The hue of weakly saturated pixels is mostly noise, so they do not vote.
            if (!m[x] || s[x] < params.redHueMinSat) continue;
            ++histogram[static_cast<std::size_t>(h[x] % 180)];
            ++count;
        }
    }
    if (count < params.redHueMinPixels) return;
    // Distance on the hue circle, at most 90: hues 178 and 3 differ by 175 directly but by 5 the
    // short way round.
    const auto circular = [](int a, int b) {
        const int d = std::abs(a - b) % 180;
        return std::min(d, 180 - d);
    };
    // Starting below zero lets hue 0 win the first comparison. On a tie the lowest hue stays the
    // peak.
    int peak = 0, peakSum = -1;
    for (int hue = 0; hue < 180; ++hue) {
        int sum = 0;  // a few hues either side, so a ring split over 179 and 0 counts once
        // Adding 180 before the remainder keeps the index from going negative: hue 0 with d = -3
        // reads bin 177.
        for (int d = -3; d <= 3; ++d) sum += histogram[static_cast<std::size_t>((hue + d + 180) % 180)];
        if (sum > peakSum) {
            peakSum = sum;
            peak = hue;
        }
    }
    for (int y = 0; y < redMask.rows; ++y) {
        uchar* m = redMask.ptr<uchar>(y);
        const uchar* h = hsvChannels[0].ptr<uchar>(y);
        for (int x = 0; x < redMask.cols; ++x) {
            // The test applies to all of redMask, including dull or dark red that had no vote in
            // the histogram.
            if (m[x] && circular(h[x], peak) > params.redHueReach) m[x] = 0;
        }
    }
}

}  // namespace

// Fits an ellipse to the outline of the green pieces, after dropping small pieces and those far
// from the rest. Read board only when the result is true: the last size check runs after the fit
// has been stored, so a rejected fit may be left in it.
bool findBoardEllipse(const cv::Mat& greenMask, const ColorParams& params, cv::RotatedRect& board) {
    if (greenMask.empty() || greenMask.type() != CV_8UC1) return false;
    cv::Mat green;
    // Opening removes specks too small to hold the kernel, and cuts hair-thin links that would
    // join separate pieces.
    cv::morphologyEx(greenMask, green, cv::MORPH_OPEN, ellipseKernel(3));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(green, labels, stats, centroids, 8, CV_32S);
    struct Piece {
        int label;
        int area;
        cv::Point2d c;
    };
    std::vector<Piece> pieces;
    // Label 0 is the background, so pieces start at 1.
    for (int i = 1; i < n; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        if (area < params.boardMinGreenArea) continue;
        pieces.push_back({i, area, cv::Point2d(centroids.at<double>(i, 0), centroids.at<double>(i, 1))});
    }
    // The limit must be at least 1, since the medians below need a non-empty list.
    if (static_cast<int>(pieces.size()) < params.boardMinGreenPieces) return false;

    // Far-off green (a towel, a plant) must not stretch the hull: drop pieces far beyond the
    // typical distance from the area-weighted median centre.
    auto weightedMedian = [&](bool useX) {
        std::vector<std::pair<double, int>> v;
        long total = 0;
        for (const Piece& p : pieces) {
            v.emplace_back(useX ? p.c.x : p.c.y, p.area);
            total += p.area;
        }
        // Sorting by coordinate lets the running area find the point where half the green is
        // passed. Areas 10, 50 and 20 at x = 5, 100 and 300 total 80; the run reaches 60 at the
        // second piece, so the median is 100. Large pieces therefore outweigh scattered small
        // ones.
        std::sort(v.begin(), v.end());
        long run = 0;
        for (const auto& e : v) {
            run += e.second;
            if (2 * run >= total) return e.first;
        }
        return v.back().first;
    };
    const cv::Point2d mid(weightedMedian(true), weightedMedian(false));
    std::vector<double> dists;
    for (const Piece& p : pieces) dists.push_back(cv::norm(p.c - mid));
    // nth_element reorders its input, so it works on a copy; dists must stay in step with pieces
    // for the test by index below.
    std::vector<double> sorted = dists;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    // The floor of 10 pixels keeps a tight cluster from setting a limit so small that its own
    // members are dropped.
    const double typical = std::max(sorted[sorted.size() / 2], 10.0);

    cv::Mat kept = cv::Mat::zeros(green.size(), CV_8UC1);
    std::vector<uchar> keepLabel(static_cast<std::size_t>(n), 0);
    int keptPieces = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        // With a typical distance of 100 pixels, pieces centred more than 220 pixels from the
        // median centre are left out.
        if (dists[k] > 2.2 * typical) continue;
        keepLabel[static_cast<std::size_t>(pieces[k].label)] = 1;
        ++keptPieces;
    }
    // Counted again because the distance test may have removed pieces.
    if (keptPieces < params.boardMinGreenPieces) return false;
    for (int y = 0; y < labels.rows; ++y) {
        const int* l = labels.ptr<int>(y);
        uchar* o = kept.ptr<uchar>(y);
        // The table lookup also clears the background and the undersized pieces, whose entries
        // were left at 0.
        for (int x = 0; x < labels.cols; ++x) o[x] = keepLabel[static_cast<std::size_t>(l[x])] ? 255 : 0;
    }
    std::vector<cv::Point> points;
    cv::findNonZero(kept, points);
    std::vector<cv::Point> hull;
    cv::convexHull(points, hull);
    // fitEllipse needs at least five points.
    if (hull.size() < 5) return false;
    // The hull's straight chords would pull a fit through its few corners; sample it evenly.
    std::vector<cv::Point2f> outline;
    for (std::size_t k = 0; k < hull.size(); ++k) {
        const cv::Point2f a = hull[k], b = hull[(k + 1) % hull.size()];
        // One point about every 2 pixels: a 100-pixel edge gives 50. The end corner is left out
        // because the next edge starts with it, and an edge shorter than 2 pixels still gives its
        // first corner.
        const int steps = std::max(1, static_cast<int>(cv::norm(b - a) / 2.0));
        for (int s = 0; s < steps; ++s) outline.push_back(a + (b - a) * (static_cast<float>(s) / steps));
    }
    if (outline.size() < 5) return false;
    board = cv::fitEllipse(outline);
    const double minSide = std::min(board.size.width, board.size.height);
    // Written as a negation so that a NaN side also fails. The upper limit rejects nearly flat
    // outlines whose fitted ellipse runs far outside the picture.
    if (!(minSide > 20.0) || std::max(board.size.width, board.size.height) > 4.0 * std::max(green.cols, green.rows)) {
        return false;
    }
    return true;
}

// Removes the light's colour cast, then strengthens the ring colours and lifts the brightness. The
// statistics come from the middle of the picture, but the resulting map is applied to every pixel.
// A picture that is not 8-bit three-channel, or that gives too few samples, comes back as an
// unchanged copy, so the caller gets its own matrix either way.
cv::Mat normaliseColours(const cv::Mat& frame, bool darkAnchor, const cv::Rect& around) {
    if (frame.empty() || frame.type() != CV_8UC3) return frame.clone();
    cv::Mat f;
    frame.convertTo(f, CV_32FC3);
    // Chroma of dark pixels is mostly sensor noise; a light blur halves it before it is stretched.
    cv::Mat smooth;
    cv::GaussianBlur(f, smooth, cv::Size(0, 0), 1.0);
    // The middle of a framed picture is the board; its statistics, not the room's, set the maps.
    const cv::Rect given = around & cv::Rect(0, 0, frame.cols, frame.rows);
    // If `around` is empty or lies outside the picture, the default middle is used: for 1000 by
    // 500 pixels, a 500 by 300 rectangle starting at (250, 100).
    const cv::Rect middle = given.area() > 0 ? given : cv::Rect(frame.cols / 4, frame.rows / 5, frame.cols / 2, frame.rows * 3 / 5);
    // Takes the vector by value because nth_element reorders it and callers reuse theirs. The list
    // must not be empty, since size() - 1 would wrap around. With 200 values, q = 0.25 picks index
    // 50 in sorted order.
    const auto quantile = [](std::vector<float> v, double q) {
        const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
        std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
        return static_cast<double>(v[k]);
    };
    std::vector<float> sums;
    // Every second pixel in both directions is enough for the statistics and costs a quarter of
    // the work.
    for (int y = middle.y; y < middle.y + middle.height; y += 2) {
        const cv::Vec3f* row = smooth.ptr<cv::Vec3f>(y);
        for (int x = middle.x; x < middle.x + middle.width; x += 2) sums.push_back(row[x][0] + row[x][1] + row[x][2]);
    }
    if (sums.size() < 100) return frame.clone();
    // Each channel's values over the middle's sampled pixels that `keep` accepts.
    const auto channelsWhere = [&](auto keep) {
        std::array<std::vector<float>, 3> values;
        for (int y = middle.y; y < middle.y + middle.height; y += 2) {
            const cv::Vec3f* row = smooth.ptr<cv::Vec3f>(y);
            for (int x = middle.x; x < middle.x + middle.width; x += 2) {
                if (!keep(row[x])) continue;
                for (int c = 0; c < 3; ++c) values[static_cast<std::size_t>(c)].push_back(row[x][c]);
            }
        }
        return values;
    };
    const double brightHalf = quantile(sums, 0.5);
    const std::array<std::vector<float>, 3> values = channelsWhere([brightHalf](const cv::Vec3f& p) {
        // Clipped pixels have lost their colour.
        return p[0] + p[1] + p[2] >= brightHalf && std::max({p[0], p[1], p[2]}) < 250.f;
    });
    // Checked separately from the total, because an overexposed middle can lose most of its bright
    // half to the clipping test.
    if (values[0].size() < 100) return frame.clone();
    // Grey on the median of the brighter half of the middle: the cream sectors and the light
    // itself carry the light's cast; the black sectors carry their own tint, which stays.
    std::array<double, 3> median{};
    // The floor of 1 keeps the gain below from dividing by zero when a channel is almost empty.
    for (int c = 0; c < 3; ++c) median[static_cast<std::size_t>(c)] = std::max(1.0, quantile(values[c], 0.5));
    const double grey = (median[0] + median[1] + median[2]) / 3.0;
    cv::Vec3f gain;
    // Medians of 120, 150 and 180 have grey 150 and give gains of 1.25, 1.0 and 0.83. The clamp
    // keeps an extreme cast from blowing up one channel.
    for (int c = 0; c < 3; ++c) gain[c] = static_cast<float>(std::clamp(grey / median[static_cast<std::size_t>(c)], 0.5, 2.0));
    // The dark anchor: the per-channel median of the darkest quarter of the middle. Every board
    // has black sectors and most a dark surround; both should be grey. Taken only when it lies
    // clearly below the bright anchor, else the affine map would divide by noise.
    cv::Vec3f dark(0.f, 0.f, 0.f);
    if (darkAnchor) {
        const double darkQuarter = quantile(sums, 0.25);
        const std::array<std::vector<float>, 3> darkValues =
            channelsWhere([darkQuarter](const cv::Vec3f& p) { return p[0] + p[1] + p[2] <= darkQuarter; });
        std::array<double, 3> d{};
        // A single failing channel drops the dark anchor for all three, since mixing both kinds of
        // map would add a tint of its own. dark then stays zero and the map is a plain gain.
        bool apart = darkValues[0].size() >= 100;
        for (int c = 0; c < 3 && apart; ++c) {
            d[static_cast<std::size_t>(c)] = quantile(darkValues[static_cast<std::size_t>(c)], 0.5);
            apart = median[static_cast<std::size_t>(c)] - d[static_cast<std::size_t>(c)] >= 10.0;
        }
        if (apart) {
            const double darkGrey = (d[0] + d[1] + d[2]) / 3.0;
            for (int c = 0; c < 3; ++c) {
                const auto i = static_cast<std::size_t>(c);
                // Maps the dark median to darkGrey and the bright one to grey. With median 180, d
                // 30, grey 150 and darkGrey 20, the gain is 130 / 150 = 0.867 and the offset 30 -
                // 20 / 0.867 = 6.9, so 30 becomes 20 and 180 becomes 150. If the clamp acts, the
                // dark end still lands on darkGrey and only the bright end misses.
                gain[c] = static_cast<float>(std::clamp((grey - darkGrey) / (median[i] - d[i]), 0.5, 2.0));
                // p' = gain (p - d) + darkGrey, written as gain p - offset.
                dark[c] = static_cast<float>(d[i] - darkGrey / gain[c]);
            }
        }
    }

    // The picture's own noise: the spread of each grey pixel about its blurred neighbourhood,
    // from the median absolute difference (1.4826 makes it a standard deviation).
    std::vector<float> residual;
    // Every third pixel, border excluded, over the whole picture and not just the middle.
    for (int y = 1; y < f.rows - 1; y += 3) {
        const cv::Vec3f* raw = f.ptr<cv::Vec3f>(y);
        const cv::Vec3f* sm = smooth.ptr<cv::Vec3f>(y);
        for (int x = 1; x < f.cols - 1; x += 3) {
            residual.push_back(std::abs((raw[x][0] + raw[x][1] + raw[x][2]) - (sm[x][0] + sm[x][1] + sm[x][2])) / 3.f);
        }
    }
    // The median ignores the few large differences at real edges. The floor of 0.5 keeps
    // floorChroma above zero, which the ramp below divides by.
    const float noise = static_cast<float>(std::max(0.5, 1.4826 * quantile(residual, 0.5)));
    // Chroma as a share of luminance. k keeps near-black pixels from dividing by nothing, and
    // chroma within a few noise levels of grey counts for nothing: in a dark room the walls'
    // noise would otherwise stretch into colour.
    const float k = 8.f;
    const float floorChroma = 3.f * noise;
    cv::Mat lum(f.size(), CV_32F), chroma(f.size(), CV_32FC3);
    std::vector<float> strength, bright;
    for (int y = 0; y < f.rows; ++y) {
        const cv::Vec3f* s = smooth.ptr<cv::Vec3f>(y);
        float* l = lum.ptr<float>(y);
        cv::Vec3f* ch = chroma.ptr<cv::Vec3f>(y);
        const bool inRows = y >= middle.y && y < middle.y + middle.height && y % 2 == 0;
        for (int x = 0; x < f.cols; ++x) {
            // Values below the dark offset stop at zero, so luminance cannot go negative and the
            // power below stays defined.
            const cv::Vec3f p(std::max(0.f, s[x][0] - dark[0]) * gain[0], std::max(0.f, s[x][1] - dark[1]) * gain[1],
                               std::max(0.f, s[x][2] - dark[2]) * gain[2]);
            const float L = (p[0] + p[1] + p[2]) / 3.f;
            l[x] = L;
            const cv::Vec3f d(p[0] - L, p[1] - L, p[2] - L);
            const float absChroma = std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])});
            // A ramp instead of a hard cut: with noise 1 the floor is 3, so chroma 3 counts for
            // nothing, 4.5 for half and 6 in full. This avoids speckle where pixels hover around
            // the limit.
            const float keep = std::clamp((absChroma - floorChroma) / floorChroma, 0.f, 1.f);
            ch[x] = d * (keep / (L + k));
            // Only pixels of the middle, on the even grid, feed the two quantiles below.
            if (inRows && x >= middle.x && x < middle.x + middle.width && x % 2 == 0) {
                strength.push_back(std::max({std::abs(ch[x][0]), std::abs(ch[x][1]), std::abs(ch[x][2])}));
                bright.push_back(L);
            }
        }
    }
    // The rings are the most coloured part of the board: its top few per cent set the stretch,
    // which only ever raises chroma.
    const double ringChroma = std::max(1e-3, quantile(strength, 0.97));
    // A ring chroma of 0.2 is stretched by 3 to reach 0.6. At 0.05 the ratio of 12 is cut to 5, so
    // an almost colourless picture is not forced into colour; at 0.9 the factor stays 1.
    const float stretch = static_cast<float>(std::clamp(0.6 / ringChroma, 1.0, 5.0));
    // Lift (never darken) so the brightest tenth of the middle lands near 200 of 255.
    const double top = std::clamp(quantile(bright, 0.9), 1.0, 254.0);
    // Chosen so that top maps to 200: top = 150 gives a gamma of about 0.46. A top of 220 would
    // need more than 1 and is held at 1, so nothing darkens, and 0.35 limits the lift of very dark
    // pictures. Clamping top to 254 keeps the divisor from being zero.
    const double gamma = std::clamp(std::log(200.0 / 255.0) / std::log(top / 255.0), 0.35, 1.0);

    cv::Mat out(frame.size(), CV_8UC3);
    for (int y = 0; y < f.rows; ++y) {
        const float* l = lum.ptr<float>(y);
        const cv::Vec3f* ch = chroma.ptr<cv::Vec3f>(y);
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < f.cols; ++x) {
            float L = static_cast<float>(255.0 * std::pow(std::max(0.f, l[x]) / 255.0, gamma));
            // Coloured pixels are lifted towards mid-bright by how coloured they are, so a dark
            // ring reaches the brightness of a well-lit one; grey stays as it was.
            const float m = stretch * std::max({std::abs(ch[x][0]), std::abs(ch[x][1]), std::abs(ch[x][2])});
            // No lift up to a stretched chroma of 0.15, half at 0.375 and full at 0.6, the level
            // the stretch aims the rings at. A pixel with L = 60 and w = 0.5 rises to 110.
            const float w = std::clamp((m - 0.15f) / 0.45f, 0.f, 1.f);
            if (L < 160.f) L += (160.f - L) * w;
            // The three chroma shares sum to zero, so stretching them changes the colour but
            // leaves the channel mean at L, until a channel is clipped to 0 or 255.
            for (int c = 0; c < 3; ++c) o[x][c] = cv::saturate_cast<uchar>(L * (1.f + stretch * ch[x][c]));
        }
    }
    return out;
}

cv::Mat rayChromaColours(const cv::Mat& frame, const cv::Point2d& centre, const ColorParams& params, bool noiseDropped) {
    if (frame.empty() || frame.type() != CV_8UC3) return frame.clone();
    // Red minus luminance at half resolution: 4:2:0 keeps one chroma sample per 2 x 2 pixels.
    cv::Mat half;
    cv::resize(frame, half, cv::Size((frame.cols + 1) / 2, (frame.rows + 1) / 2), 0, 0, cv::INTER_AREA);
    cv::Mat red(half.size(), CV_32F);
    for (int y = 0; y < half.rows; ++y) {
        const cv::Vec3b* p = half.ptr<cv::Vec3b>(y);
        float* r = red.ptr<float>(y);
        for (int x = 0; x < half.cols; ++x) {
            r[x] = 0.701f * p[x][2] - 0.587f * p[x][1] - 0.114f * p[x][0];
        }
    }
    cv::Mat smooth;
    cv::GaussianBlur(red, smooth, cv::Size(0, 0), 0.7);
    // The chroma's own noise, from the median absolute difference to a wider blur.
    std::vector<float> residual;
    {
        cv::Mat wide;
        cv::GaussianBlur(smooth, wide, cv::Size(0, 0), 1.5);
        for (int y = 1; y < smooth.rows - 1; y += 2) {
            const float* a = smooth.ptr<float>(y);
            const float* b = wide.ptr<float>(y);
            for (int x = 1; x < smooth.cols - 1; x += 2) residual.push_back(std::abs(a[x] - b[x]));
        }
    }
    if (residual.size() < 100) return frame.clone();
    std::nth_element(residual.begin(), residual.begin() + static_cast<long>(residual.size() / 2), residual.end());
    const float noise = std::max(0.5f, 1.4826f * residual[residual.size() / 2]);
    const float floorResponse = static_cast<float>(params.rayChromaNoiseLevels) * noise;

    const auto at = [&smooth](double fx, double fy, float& v) {
        // Full-resolution pixel centres to the half-resolution grid.
        const double hx = (fx + 0.5) * 0.5 - 0.5, hy = (fy + 0.5) * 0.5 - 0.5;
        const int x0 = static_cast<int>(std::floor(hx)), y0 = static_cast<int>(std::floor(hy));
        if (x0 < 0 || y0 < 0 || x0 + 1 >= smooth.cols || y0 + 1 >= smooth.rows) return false;
        const float ax = static_cast<float>(hx - x0), ay = static_cast<float>(hy - y0);
        const float* r0 = smooth.ptr<float>(y0);
        const float* r1 = smooth.ptr<float>(y0 + 1);
        v = (1 - ay) * ((1 - ax) * r0[x0] + ax * r0[x0 + 1]) + ay * ((1 - ax) * r1[x0] + ax * r1[x0 + 1]);
        return true;
    };
    std::array<double, 3> reach{};
    for (std::size_t i = 0; i < reach.size(); ++i) reach[i] = std::max(1.5, params.rayChromaReaches[i] * frame.rows);
    // Signed response: positive red, negative green, zero where the pixel is no ridge or trough.
    cv::Mat response = cv::Mat::zeros(frame.size(), CV_32F);
    std::vector<float> strong;
    for (int y = 0; y < frame.rows; ++y) {
        float* out = response.ptr<float>(y);
        for (int x = 0; x < frame.cols; ++x) {
            const double dx = x - centre.x, dy = y - centre.y, dist = std::hypot(dx, dy);
            float v = 0.f;
            if (dist < 1.0 || !at(x, y, v)) continue;
            const double ux = dx / dist, uy = dy / dist;
            float best = 0.f;
            for (const double h : reach) {
                float outer = 0.f, inner = 0.f;
                if (!at(x + h * ux, y + h * uy, outer)) continue;
                // Within reach of the centre (the bull's-eye) only the outer side counts.
                const bool hasInner = h < dist && at(x - h * ux, y - h * uy, inner);
                const float up = hasInner ? std::min(v - outer, v - inner) : v - outer;
                const float down = hasInner ? std::min(outer - v, inner - v) : outer - v;
                if (up > std::abs(best)) best = up;
                if (down > std::abs(best)) best = -down;
            }
            out[x] = best;
            if (std::abs(best) >= floorResponse && (x + y) % 2 == 0) strong.push_back(std::abs(best));
        }
    }
    if (strong.size() < 50) return frame.clone();
    {
        // Noise is dropped; for a refit, the flanks beside what stands out stay.
        cv::Mat kept = cv::abs(response) >= floorResponse;
        if (!noiseDropped) cv::dilate(kept, kept, ellipseKernel(5));
        response.setTo(0.f, ~kept);
    }
    // The stretch: for finding the rings, their typical response (most of what stands out is
    // ring) is full colour; for refitting them, nearly the strongest, so a band's profile keeps
    // its shape instead of flattening into a wider plateau.
    const std::size_t rank = noiseDropped ? strong.size() * 3 / 4 : strong.size() * 99 / 100;
    std::nth_element(strong.begin(), strong.begin() + static_cast<long>(rank), strong.end());
    const float full = std::max(2.f * floorResponse, strong[rank]);

    cv::Mat out(frame.size(), CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) {
        const cv::Vec3b* p = frame.ptr<cv::Vec3b>(y);
        const float* r = response.ptr<float>(y);
        cv::Vec3b* o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < frame.cols; ++x) {
            float L = 0.114f * p[x][0] + 0.587f * p[x][1] + 0.299f * p[x][2];
            const float s = std::min(1.f, std::abs(r[x]) / full);
            L += (140.f - L) * s;
            const float lo = L * (1.f - 0.8f * s), hi = L * (1.f + 0.8f * s);
            if (r[x] > 0.f) o[x] = cv::Vec3b(cv::saturate_cast<uchar>(lo), cv::saturate_cast<uchar>(lo), cv::saturate_cast<uchar>(hi));
            else if (r[x] < 0.f) o[x] = cv::Vec3b(cv::saturate_cast<uchar>(lo), cv::saturate_cast<uchar>(hi), cv::saturate_cast<uchar>(lo));
            else o[x] = cv::Vec3b(cv::saturate_cast<uchar>(L), cv::saturate_cast<uchar>(L), cv::saturate_cast<uchar>(L));
        }
    }
    return out;
}

// Returns one flag per component, in the same order as the input. Entry 0 is the background and
// stays false. Distances are compared with shares of the picture's width, vertical ones too.
std::vector<bool> filterComponents(const std::vector<ComponentInfo>& components, const cv::Size& size,
                                   const ColorParams& params) {
    const int cols = size.width;
    const int rows = size.height;
    const int n = static_cast<int>(components.size());
    std::vector<bool> keep(static_cast<size_t>(std::max(n, 0)), false);

    // Found first because the size tests below are relative to the largest area. Index 0 means
    // there is no component besides the background.
    int largestIdx = 0;
    int largestArea = 0;
    for (int i = 1; i < n; ++i) {
        if (components[i].area > largestArea) {
            largestArea = components[i].area;
            largestIdx = i;
        }
    }

    const cv::Point2f imageCenter(cols * 0.5f, rows * 0.5f);
    for (int i = 1; i < n; ++i) {
        const ComponentInfo& comp = components[i];
        const int area = comp.area;
        const int left = comp.box.x;
        const int top = comp.box.y;
        const int width = comp.box.width;
        const int height = comp.box.height;
        const cv::Point2f c = comp.centroid;

        const double distToCenter = cv::norm(c - imageCenter);
        const bool isSizeOK =
            area > std::max(largestArea / params.largestAreaDivisor, params.minLargeComponentSize);
        const bool isCentral = distToCenter < params.centralityThreshold * cols;
        const bool isBullsEyeArea = distToCenter < params.bullsEyeThreshold * cols;
        // This shape test only blocks the big-and-central reason; a long thin piece can still be
        // kept for being connected, being the largest or lying at the bull.
        const double aspect = static_cast<double>(width) / height;
        const bool isLikelyText =
            (aspect > params.textAspectRatioMax || aspect < params.textAspectRatioMin) &&
            area < params.textMaxArea;
        const int edgeDistance =
            std::min({left, top, cols - (left + width), rows - (top + height)});
        const bool isEdgeText =
            edgeDistance < params.edgeTextThreshold * cols && area < params.edgeTextMaxArea;
        // Small pieces reaching into the bottom-left or top-right corner region count as
        // lettering.
        const bool isPositionalText =
            area < params.positionalTextMaxArea &&
            ((left < params.bottomLeftTextX * cols && top + height > params.bottomLeftTextY * rows) ||
             (left + width > params.topRightTextX * cols && top < params.topRightTextY * rows));
        const bool isTooSmall = area < params.minBlobArea;
        const bool isTooFarFromCenter = distToCenter > params.maxDistanceFromCenter * cols * 0.5;

        // Connected here means that another sizeable component has its centroid nearby; the two
        // need not touch.
        bool isConnected = false;
        if (area > params.minConnectedArea) {
            for (int j = 1; j < n; ++j) {
                if (j == i || components[j].area <= params.minConnectedNeighborArea) continue;
                if (cv::norm(components[j].centroid - c) < params.connectivityThreshold * cols) {
                    isConnected = true;
                    break;
                }
            }
        }

        // Comes before all reasons to keep, so even the largest component is dropped if it matches
        // one of these two text rules.
        if (isEdgeText || isPositionalText) continue;
        const bool isLargest = i == largestIdx;
        const bool bigCentral = area > largestArea / params.largestAreaRatio && isCentral &&
                                !isTooSmall && !isLikelyText;
        const bool connected = isSizeOK && isConnected && !isTooFarFromCenter;
        // The bull's-eye reason has no size condition, so a tiny blob close to the centre
        // survives.
        keep[i] = isLargest || bigCentral || connected || isBullsEyeArea;
    }
    return keep;
}

// Returns a frame of the input's size holding only kRed, kGreen, kGrey and black. The board-only
// steps run when an ellipse was found; otherwise the unrestricted masks and the component rules
// decide alone.
cv::Mat processColors(const cv::Mat& roiFrame, int camera_idx, bool debug_mode,
                      const ColorParams& params) {
    const int cols = roiFrame.cols;
    const int rows = roiFrame.rows;

    cv::Mat redMask, greenMask, hsv;
    buildColorMasks(roiFrame, redMask, greenMask, hsv, params);

    cv::RotatedRect board;
    // The region check comes first, so Filtered skips the ellipse search and takes the
    // unrestricted path.
    const bool onBoard = params.region != ColorParams::Region::Filtered && findBoardEllipse(greenMask, params, board);
    cv::Mat boardRegion;
    if (onBoard) {
        boardRegion = cv::Mat::zeros(roiFrame.size(), CV_8UC1);
        // Grown on a copy by boardMargin, as the ellipse follows the green outline and red on the
        // rim may lie just beyond it.
        cv::RotatedRect grown = board;
        grown.size.width *= static_cast<float>(params.boardMargin);
        grown.size.height *= static_cast<float>(params.boardMargin);
        cv::ellipse(boardRegion, grown, cv::Scalar(255), cv::FILLED, cv::LINE_8);
        cv::Mat paleRed1, paleRed2, paleGreen;
        cv::inRange(hsv, cv::Scalar(params.boardRedLowHue, params.boardRedMinSat, params.boardRedMinVal),
                    cv::Scalar(180, 255, 255), paleRed1);
        cv::inRange(hsv, cv::Scalar(0, params.boardRedMinSat, params.boardRedMinVal),
                    cv::Scalar(params.boardRedHighHue, 255, 255), paleRed2);
        cv::inRange(hsv, cv::Scalar(params.greenLowHue, params.boardGreenMinSat, params.boardGreenMinVal),
                    cv::Scalar(params.boardGreenHighHue, 255, 255), paleGreen);
        cv::Mat paleRed = paleRed1 | paleRed2;
        closeInPlace(paleRed, params.basicCloseKernelSize);
        closeInPlace(paleGreen, params.basicCloseKernelSize);
        // Green is extended first and pale red is added only where green is absent. This matters
        // because red wins when the frame is painted, so overlapping pale red would overwrite
        // green.
        greenMask |= paleGreen;
        redMask |= paleRed & ~greenMask;
        std::vector<cv::Mat> channels;
        cv::split(hsv, channels);
        std::vector<uchar> inside;
        for (int y = 0; y < rows; ++y) {
            const uchar* r = boardRegion.ptr<uchar>(y);
            const uchar* v = channels[2].ptr<uchar>(y);
            for (int x = 0; x < cols; ++x) {
                if (r[x]) inside.push_back(v[x]);
            }
        }
        if (!inside.empty()) {
            // A one-row view onto the vector's memory without a copy, so `inside` must outlive it
            // and not grow meanwhile. Only brightness inside the ellipse is used, so the room
            // cannot shift the split.
            cv::Mat values(1, static_cast<int>(inside.size()), CV_8UC1, inside.data()), ignored;
            const double split = cv::threshold(values, ignored, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
            cv::Mat bright;
            // Only a share of the Otsu split is demanded: if the share were 0.5 and the split 120,
            // red would need a value above 60 to count as bright.
            cv::threshold(channels[2], bright, params.boardRedDarkShare * split, 255, cv::THRESH_BINARY);
            // Dark red bridging a wire between coloured fields stays, so the rings keep their joints.
            cv::Mat kept = (redMask & bright) | greenMask;
            cv::Mat bridged;
            cv::morphologyEx(kept, bridged, cv::MORPH_CLOSE, ellipseKernel(params.maxMorphologyKernelSize));
            // The AND lets the closing rescue existing dark red without adding new pixels to the
            // mask.
            redMask &= bridged;
            if (params.region == ColorParams::Region::OnBoardRedHue)
                keepBoardRedHue(channels, redMask & bright & boardRegion, redMask, params);
        }
        // The cut comes last because the closings and pale ranges above worked on the whole
        // picture.
        redMask &= boardRegion;
        greenMask &= boardRegion;
    }

    cv::Mat redGreenMask = redMask | greenMask;
    cv::Mat cleanMask;
    // Opening comes before closing; the other way round, closing would first tie specks to their
    // neighbours and make them survive.
    cv::morphologyEx(redGreenMask, cleanMask, cv::MORPH_OPEN, ellipseKernel(params.cleanOpenKernelSize));
    closeInPlace(cleanMask, params.cleanCloseKernelSize);

    cv::Mat enhancedMask = cleanMask.clone();
    // Kernels grow through 3, 5, 7 and so on, so narrow gaps are filled before wider ones are
    // bridged.
    for (int k = 3; k <= params.maxMorphologyKernelSize; k += 2) closeInPlace(enhancedMask, k);

    // Close the top half on its own copy so the closing does not see the lower half.
    const cv::Rect topHalf(0, 0, cols, rows / 2);
    cv::Mat top = enhancedMask(topHalf).clone();
    closeInPlace(top, params.topRegionCloseKernel);
    // The target is a view into enhancedMask of the same size, so the copy lands in place.
    top.copyTo(enhancedMask(topHalf));
    // On the board alone there is nothing to merge by mistake: join the ring joints everywhere.
    if (onBoard) closeInPlace(enhancedMask, params.topRegionCloseKernel);

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(enhancedMask, labels, stats, centroids, 8, CV_32S);
    std::vector<ComponentInfo> components(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        components[i].area = stats.at<int>(i, cv::CC_STAT_AREA);
        components[i].box = cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        components[i].centroid = cv::Point2f(static_cast<float>(centroids.at<double>(i, 0)),
                                             static_cast<float>(centroids.at<double>(i, 1)));
    }
    std::vector<bool> keep = filterComponents(components, roiFrame.size(), params);
    if (onBoard) {
        // Inside the board the text rules only cost far ring pieces; keep every real piece.
        for (int i = 1; i < n; ++i) keep[static_cast<std::size_t>(i)] = components[i].area >= params.boardMinBlobArea;
    }

    cv::Mat filteredMask = cv::Mat::zeros(roiFrame.size(), CV_8UC1);
    for (int i = 1; i < n; ++i) {
        if (!keep[i]) continue;
        const cv::Rect& box = components[i].box;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const int* labelRow = labels.ptr<int>(y);
            uchar* outRow = filteredMask.ptr<uchar>(y);
            for (int x = box.x; x < box.x + box.width; ++x) {
                // Bounding boxes can overlap, so the label decides which pixels belong to this
                // component.
                if (labelRow[x] == i) outRow[x] = 255;
            }
        }
    }

    // Red or green within the clipped square around a pixel: a rectangular dilation,
    // whose default border adds nothing outside the picture.
    cv::Mat nearColor = redMask | greenMask;
    // A distance of 2 gives a 5 by 5 square; a negative setting is treated as 0, which leaves the
    // mask as it is.
    const int reach = std::max(0, params.nearbyColorCheckDistance);
    cv::dilate(nearColor, nearColor,
               cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * reach + 1, 2 * reach + 1)));

    cv::Mat redGreenFrame = cv::Mat::zeros(roiFrame.size(), CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        const uchar* f = filteredMask.ptr<uchar>(y);
        const uchar* r = redMask.ptr<uchar>(y);
        const uchar* g = greenMask.ptr<uchar>(y);
        const uchar* near = nearColor.ptr<uchar>(y);
        cv::Vec3b* out = redGreenFrame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < cols; ++x) {
            if (!f[x]) continue;
            // Red wins where both masks are set. Grey marks pixels the closings filled in close to
            // a colour, and filled pixels farther away stay black.
            if (r[x]) out[x] = kRed;
            else if (g[x]) out[x] = kGreen;
            else if (near[x]) out[x] = kGrey;
        }
    }

    // Debug output must not stop the processing: a failed directory creation only sets ec, and an
    // OpenCV exception from writing is swallowed.
    if (debug_mode) {
        std::error_code ec;
        std::filesystem::create_directories("debug_frames/color_processing", ec);
        try {
            cv::imwrite("debug_frames/color_processing/red_green_frame_" + std::to_string(camera_idx) +
                            ".jpg",
                        redGreenFrame);
        } catch (const cv::Exception&) {
        }
    }
    return redGreenFrame;
}

// Equal lower and upper bounds make this an exact match, giving 255 where all three channels equal
// value. It suits frames painted with fixed colours; after lossy compression the same pixels would
// no longer match.
cv::Mat pixelsOf(const cv::Mat& redGreenFrame, const cv::Vec3b& value) {
    cv::Mat mask;
    const cv::Scalar v(value[0], value[1], value[2]);
    cv::inRange(redGreenFrame, v, v, mask);
    return mask;
}

}  // namespace color_processing
