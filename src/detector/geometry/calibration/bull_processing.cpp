#include "bull_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "color_processing.h"

#include "logging.h"

namespace bull_processing {

namespace {

const double kMinContourArea = 200.0;   // smallest area considered, and the size score's scale
const double kCircularityWeight = 0.8;
const double kSizeWeight = 0.2;
const double kMinWinnerCircularity = 0.3;

std::string cyan(const std::string& text) { return "\033[36m" + text + "\033[0m"; }
std::string cyan(long long value) { return cyan(std::to_string(value)); }
std::string cyan6(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return cyan(std::string(buffer));
}

void writeDebug(const std::string& name, int camera_idx, const cv::Mat& image) {
    try {
        cv::imwrite("debug_frames/bull_processing/" + name + std::to_string(camera_idx) + ".jpg", image);
    } catch (const cv::Exception&) {
    }
}

struct ContourNote {
    int index;
    double area;
    double circularity;
    const char* status;
};

void writeDetectionPicture(const cv::Mat& redGreenFrame, const std::vector<std::vector<cv::Point>>& contours,
                           const std::vector<ContourNote>& notes, int bestIndex, const cv::Point& bestCenter,
                           int camera_idx) {
    cv::Mat picture;
    redGreenFrame.convertTo(picture, -1, 0.2, 0.0);
    for (const ContourNote& note : notes) {
        cv::Scalar colour(128, 128, 128);  // POOR
        if (note.index == bestIndex) colour = cv::Scalar(0, 255, 255);
        else if (std::string(note.status) == "INNER") colour = cv::Scalar(255, 128, 0);
        else if (std::string(note.status) == "OUTER") colour = cv::Scalar(255, 0, 255);
        cv::drawContours(picture, contours, note.index, colour, note.index == bestIndex ? 3 : 1);
        cv::Point leftmost = contours[note.index].front();
        for (const cv::Point& p : contours[note.index]) {
            if (p.x < leftmost.x) leftmost = p;
        }
        cv::putText(picture, std::to_string(note.index), leftmost + cv::Point(-20, 0),
                    cv::FONT_HERSHEY_SIMPLEX, 0.5, colour, 1);
    }
    cv::circle(picture, bestCenter, 6, cv::Scalar(0, 255, 255), 2);

    int y = 20;
    for (const ContourNote& note : notes) {
        char line[128];
        std::snprintf(line, sizeof line, "Contour %d: A=%d C=%.3f (%s)", note.index,
                      static_cast<int>(note.area), note.circularity, note.status);
        int baseline = 0;
        const cv::Size textSize = cv::getTextSize(line, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
        const cv::Rect back(8, y - textSize.height - 3, textSize.width + 4, textSize.height + baseline + 6);
        const cv::Rect clipped = back & cv::Rect(0, 0, picture.cols, picture.rows);
        if (clipped.area() > 0) {
            cv::Mat region = picture(clipped);
            region.convertTo(region, -1, 0.5, 0.0);
        }
        cv::putText(picture, line, cv::Point(10, y), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(255, 255, 255), 1);
        y += textSize.height + baseline + 8;
    }
    writeDebug("bull_detection_", camera_idx, picture);
}

}  // namespace

double contourScore(double area, double circularity) {
    return kCircularityWeight * circularity + kSizeWeight / (1.0 + area / kMinContourArea);
}

cv::Point processBull(const cv::Mat& redGreenFrame, const cv::Point& frameCenter, int camera_idx,
                      bool debug_mode, const BullParams& params) {
    LOG_DEBUG("Bull detection camera " + cyan(camera_idx) + " starting...");

    if (params.search != BullParams::Search::CircularBlob) {
        cv::Point2d found;
        if (findBullByStructure(redGreenFrame, params, found)) {
            const cv::Point centre(cvRound(found.x), cvRound(found.y));
            LOG_DEBUG("Bull detection complete - red blob ringed by green at (" + cyan(centre.x) + "," +
                      cyan(centre.y) + ")");
            if (debug_mode) {
                cv::Mat blurred, grey, binary;
                cv::GaussianBlur(redGreenFrame, blurred, cv::Size(7, 7), 2.0, 0.0);
                cv::cvtColor(blurred, grey, cv::COLOR_BGR2GRAY);
                cv::threshold(grey, binary, 1.0, 255, cv::THRESH_BINARY);
                std::error_code ec;
                std::filesystem::create_directories("debug_frames/bull_processing", ec);
                writeDebug("blurred_frame_", camera_idx, blurred);
                writeDebug("binary_mask_", camera_idx, binary);
                writeDetectionPicture(redGreenFrame, {}, {}, -1, centre, camera_idx);
            }
            return centre;
        }
    }

    cv::Mat blurred;
    cv::GaussianBlur(redGreenFrame, blurred, cv::Size(7, 7), 2.0, 0.0);
    cv::Mat grey, binary;
    cv::cvtColor(blurred, grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, binary, 1.0, 255, cv::THRESH_BINARY);

    if (debug_mode) {
        std::error_code ec;
        std::filesystem::create_directories("debug_frames/bull_processing", ec);
        writeDebug("blurred_frame_", camera_idx, blurred);
        writeDebug("binary_mask_", camera_idx, binary);
    }

    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
    LOG_DEBUG("Found " + cyan(static_cast<long long>(contours.size())) + " contours total");

    if (contours.empty()) {
        LOG_WARN("No contours found");
        return frameCenter;
    }

    cv::Point bestCenter = frameCenter;
    double bestScore = 0.0;
    int bestIndex = -1;
    std::vector<ContourNote> notes;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i]);
        if (area < kMinContourArea) continue;
        const double perimeter = cv::arcLength(contours[i], true);
        if (perimeter == 0.0) continue;
        const double circularity = 4.0 * CV_PI * area / (perimeter * perimeter);

        cv::Point2f circleCenter;
        float radius = 0.f;
        cv::minEnclosingCircle(contours[i], circleCenter, radius);
        const cv::Point center(cvRound(circleCenter.x), cvRound(circleCenter.y));

        const bool isInner = hierarchy[i][2] >= 0;
        const bool isOuter = hierarchy[i][3] < 0;
        const double score = contourScore(area, circularity);
        LOG_DEBUG("Contour " + cyan(static_cast<long long>(i)) + ": area=" +
                  cyan(static_cast<long long>(area)) + ", circ=" + cyan6(circularity) + ", center=(" +
                  cyan(center.x) + "," + cyan(center.y) + ")" + ", inner=" + cyan(isInner ? 1 : 0) +
                  ", outer=" + cyan(isOuter ? 1 : 0) + ", score=" + cyan6(score));

        if (score > bestScore && circularity > kMinWinnerCircularity) {
            bestScore = score;
            bestIndex = static_cast<int>(i);
            bestCenter = center;
        }
        notes.push_back({static_cast<int>(i), area, circularity,
                         isInner ? "INNER" : (isOuter ? "OUTER" : "POOR")});
    }
    for (ContourNote& note : notes) {
        if (note.index == bestIndex) note.status = "BEST";
    }

    if (bestIndex < 0) LOG_WARN("No good contours found, using frame center");
    LOG_DEBUG("Bull detection complete - center=(" + cyan(bestCenter.x) + "," + cyan(bestCenter.y) +
              "), score=" + cyan6(bestScore));

    if (debug_mode) {
        writeDetectionPicture(redGreenFrame, contours, notes, bestIndex, bestCenter, camera_idx);
    }
    return bestCenter;
}

namespace {

// Red blobs ringed by green, scored by the rays that cross a closed green ring. `relaxed`: the
// near side of a steep view is often washed out to white, so the green ring is open there and
// a faded bull's-eye leaves only a sliver of red; then fewer rays, reaching further, will do as
// long as green closes on both sides of the blob.
bool searchRingedRedBlob(const cv::Mat& redGreenFrame, const BullParams& params, bool relaxed, cv::Point2d& centre) {
    const cv::Mat red = color_processing::pixelsOf(redGreenFrame, color_processing::kRed);
    const cv::Mat green = color_processing::pixelsOf(redGreenFrame, color_processing::kGreen);

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(red, labels, stats, centroids, 8, CV_32S);
    const double maxArea = params.structureMaxAreaShare * redGreenFrame.total();
    const int rays = std::max(4, params.structureRays);
    const int minRays = relaxed ? params.structureRelaxedMinRays : params.structureMinGreenRays;
    const double minReach = relaxed ? params.structureRelaxedReach * redGreenFrame.cols : 0.0;

    // Relaxed: the bull's-eye is a small part of the coloured rings and lies well inside them.
    cv::Point2d ringsMiddle;
    double ringsWidth = 0.0;
    if (relaxed) {
        std::vector<cv::Point> coloured;
        cv::findNonZero(red | green, coloured);
        if (coloured.size() < 100) return false;
        std::vector<int> xs, ys;
        for (const cv::Point& p : coloured) {
            xs.push_back(p.x);
            ys.push_back(p.y);
        }
        const auto quantile = [](std::vector<int>& v, double q) {
            const auto k = static_cast<std::ptrdiff_t>(q * (v.size() - 1));
            std::nth_element(v.begin(), v.begin() + k, v.end());
            return static_cast<double>(v[k]);
        };
        ringsWidth = quantile(xs, 0.98) - quantile(xs, 0.02);
        ringsMiddle = {quantile(xs, 0.5), quantile(ys, 0.5)};
    }

    int bestHits = -1;
    int bestArea = 0;
    double bestOffCentre = 0.0;
    for (int i = 1; i < n; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
        const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        if (area < params.structureMinArea || area > maxArea) continue;
        // A filled ellipse covers pi/4 of its box; arcs of the treble and double rings cover far less.
        if (area < 0.6 * CV_PI / 4.0 * w * h) continue;
        const cv::Point2d c(centroids.at<double>(i, 0), centroids.at<double>(i, 1));
        // The green ring of the outer bull ends at about 2.5 bull radii; allow generous perspective.
        const double reach = std::max(3.0 * std::max(w, h) + 4.0, minReach);
        std::vector<bool> hit(rays, false);
        int hits = 0;
        for (int k = 0; k < rays; ++k) {
            const double t = 2.0 * CV_PI * k / rays;
            const double dx = std::cos(t), dy = std::sin(t);
            bool seenGreen = false, closed = false;
            for (double s = 1.0; s <= reach; s += 1.0) {
                const int x = cvRound(c.x + dx * s), y = cvRound(c.y + dy * s);
                if (x < 0 || y < 0 || x >= redGreenFrame.cols || y >= redGreenFrame.rows) break;
                const bool isGreen = green.at<uchar>(y, x) != 0;
                if (!seenGreen) {
                    if (isGreen) seenGreen = true;
                    else if (red.at<uchar>(y, x) != 0 && labels.at<int>(y, x) != i) break;  // another red area first
                } else if (!isGreen) {
                    closed = true;
                    break;
                }
            }
            hit[k] = seenGreen && closed;
            hits += hit[k];
        }
        if (hits < minRays) continue;
        if (relaxed) {
            // Green on opposite sides: the blob sits inside the ring, not beside a green arc.
            int opposite = 0;
            for (int k = 0; k < rays / 2; ++k) opposite += hit[k] && hit[k + rays / 2];
            if (opposite < params.structureRelaxedOppositePairs) continue;
            if (std::max(w, h) > params.structureRelaxedMaxWidth * ringsWidth) continue;
            const double offCentre = cv::norm(c - ringsMiddle);
            if (offCentre > params.structureRelaxedMaxOffCentre * ringsWidth) continue;
            // Of several, the one nearest the middle of the rings.
            if (bestHits < 0 || offCentre < bestOffCentre) {
                bestHits = hits;
                bestOffCentre = offCentre;
                centre = c;
            }
            continue;
        }
        if (hits > bestHits || (hits == bestHits && area > bestArea)) {
            bestHits = hits;
            bestArea = area;
            centre = c;
        }
    }
    return bestHits >= 0;
}

}  // namespace

bool findBullByStructure(const cv::Mat& redGreenFrame, const BullParams& params, cv::Point2d& centre) {
    if (redGreenFrame.empty() || redGreenFrame.type() != CV_8UC3) return false;
    if (searchRingedRedBlob(redGreenFrame, params, false, centre)) return true;
    return params.search == BullParams::Search::RingedOrOpposite &&
           searchRingedRedBlob(redGreenFrame, params, true, centre);
}

namespace {

struct Edge {
    cv::Point2d a, b, mid, dir;  // dir: unit vector along the edge
    double length;
};

// Distance of p from the edge's line, and whether p lies beyond one of its ends (a sector edge
// points at the bull; it does not pass it).
double lineDistance(const Edge& e, const cv::Point2d& p, bool& beyond) {
    const cv::Point2d d = p - e.mid;
    const double along = d.dot(e.dir);
    beyond = std::abs(along) > 0.5 * e.length;
    return std::abs(d.x * e.dir.y - d.y * e.dir.x);
}

}  // namespace

bool findBullBySectorLines(const cv::Mat& frame, cv::Point2d& centre, int* support) {
    if (frame.empty()) return false;
    cv::Mat grey;
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else grey = frame;
    const double side = std::min(grey.cols, grey.rows);
    // A sector edge of the smallest board worth calibrating (35 % of the height, so 0.09 of the
    // side from the treble to the double) is well over this long; digits, sisal grain and most
    // wire bits are shorter.
    const double minLength = 0.03 * side;
    std::vector<cv::Vec4f> found;
    cv::createLineSegmentDetector(cv::LSD_REFINE_STD)->detect(grey, found);
    std::vector<Edge> edges;
    for (const cv::Vec4f& l : found) {
        Edge e{{l[0], l[1]}, {l[2], l[3]}, {}, {}, 0.0};
        e.length = cv::norm(e.b - e.a);
        if (e.length < minLength) continue;
        e.mid = 0.5 * (e.a + e.b);
        e.dir = (e.b - e.a) / e.length;
        edges.push_back(e);
    }
    if (edges.size() < 8) return false;
    // An edge's direction is good to about a pixel over its length, so its line may miss the
    // point by `slack` pixels at the edge's middle, growing by that share of the distance.
    const auto tolerance = [](const Edge& e, const cv::Point2d& p, double slack) {
        return slack * (1.0 + cv::norm(p - e.mid) / e.length);
    };
    constexpr double kSearchSlack = 1.5, kRefineSlack = 0.75;
    // Edges count once per direction seen from the point (10-degree bins, both sides of a wire
    // fall together), and only when the point lies beyond their end.
    const auto score = [&](const cv::Point2d& p, double slack, std::vector<int>* inliers) {
        std::array<bool, 36> bins{};
        int count = 0;
        for (int i = 0; i < static_cast<int>(edges.size()); ++i) {
            const Edge& e = edges[static_cast<std::size_t>(i)];
            bool beyond = false;
            if (lineDistance(e, p, beyond) > tolerance(e, p, slack) || !beyond) continue;
            const double a = std::atan2(e.mid.y - p.y, e.mid.x - p.x) * 180.0 / CV_PI + 180.0;
            const int bin = std::min(35, static_cast<int>(a / 10.0));
            if (inliers) inliers->push_back(i);
            if (!bins[static_cast<std::size_t>(bin)]) {
                bins[static_cast<std::size_t>(bin)] = true;
                ++count;
            }
        }
        return count;
    };
    // Candidates: where pairs of the longest edges cross. Sector edges are among the longest
    // straight edges of a board's picture, so a few hundred pairs of the longest 60 meet it.
    std::vector<int> order(edges.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int x, int y) { return edges[static_cast<std::size_t>(x)].length > edges[static_cast<std::size_t>(y)].length; });
    order.resize(std::min<std::size_t>(order.size(), 60));
    cv::Point2d best;
    int bestScore = 0;
    const cv::Rect2d picture(0, 0, grey.cols, grey.rows);
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            const Edge& e = edges[static_cast<std::size_t>(order[i])];
            const Edge& f = edges[static_cast<std::size_t>(order[j])];
            const double cross = e.dir.x * f.dir.y - e.dir.y * f.dir.x;
            if (std::abs(cross) < std::sin(10.0 * CV_PI / 180.0)) continue;  // near parallel: a poor crossing
            const cv::Point2d d = f.mid - e.mid;
            const double t = (d.x * f.dir.y - d.y * f.dir.x) / cross;
            const cv::Point2d p = e.mid + t * e.dir;
            if (!picture.contains(p)) continue;
            const int sc = score(p, kSearchSlack, nullptr);
            if (sc > bestScore) {
                bestScore = sc;
                best = p;
            }
        }
    }
    // Twenty wires seen from all round: most of the 36 directions hold one. Fewer than twelve is
    // no board (a corner of a cabinet gathers three or four).
    if (bestScore < 12) return false;
    // Least squares over the edges that point there; then again over those that point closest,
    // which leaves out the digits' and the cabinet's edges that happened to pass near.
    for (int round = 0; round < 3; ++round) {
        std::vector<int> inliers;
        score(best, round == 0 ? kSearchSlack : kRefineSlack, &inliers);
        cv::Matx22d A = cv::Matx22d::zeros();
        cv::Vec2d b(0, 0);
        for (int i : inliers) {
            const Edge& e = edges[static_cast<std::size_t>(i)];
            const cv::Vec2d n(-e.dir.y, e.dir.x);
            const double w = e.length;
            A += w * n * n.t();
            b += w * n * n.dot(cv::Vec2d(e.mid.x, e.mid.y));
        }
        cv::Vec2d x;
        if (!cv::solve(A, b, x, cv::DECOMP_CHOLESKY)) break;
        best = cv::Point2d(x[0], x[1]);
    }
    bestScore = score(best, kSearchSlack, nullptr);
    if (bestScore < 12) return false;
    centre = best;
    if (support) *support = bestScore;
    return true;
}

}  // namespace bull_processing
