// The numbers readers of the orientation stage: each unwraps the number band through the
// fitted outer double ring and the wires (one NumberBand for all of them) and finds the rotation
// of the board order that matches the picture best.
#include "orientation_processing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "board_geometry.h"

namespace orientation_processing {

namespace {

using board_geometry::kSectorOrder;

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

namespace {

// Column ink profile of a number as a plain stroke font draws it, and its width / height.
struct NumberGlyph {
    std::vector<float> columns;
    double aspect = 1.0;
};

const std::vector<NumberGlyph>& numberGlyphs() {
    static const std::vector<NumberGlyph> glyphs = [] {
        std::vector<NumberGlyph> out;
        for (const int n : kSectorOrder) {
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
    board_geometry::RingProjection board;
    cv::Mat grey;
    std::array<double, 20> wireAngle{};
};

// False when the calibration or the picture gives nothing to read.
bool numberBandOf(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit,
                  const wire_processing::WireData& wires, NumberBand& band) {
    if (frame.empty() || !ringFit.ellipses.hasValidDoubles || !wires.isValid) return false;
    band.board = board_geometry::RingProjection::fromEllipse(ringFit.ellipses.outerDoubleEllipse,
                                                             cv::Point2d(ringFit.bull.x, ringFit.bull.y));
    if (!band.board.valid) return false;
    if (frame.channels() == 3) cv::cvtColor(frame, band.grey, cv::COLOR_BGR2GRAY);
    else band.grey = frame;
    if (band.grey.type() != CV_8UC1) return false;
    for (int k = 0; k < 20; ++k) {
        const cv::Point2f& e = wires.wireEndpoints[static_cast<std::size_t>(k)];
        // The Ensemble placement, as first written, leaves wires it did not find at (0, 0).
        if (e == cv::Point2f(0.f, 0.f)) return false;
        double radius = 0;
        band.board.boardPolar(cv::Point2d(e.x, e.y), band.wireAngle[static_cast<std::size_t>(k)], radius);
    }
    return true;
}

}  // namespace

namespace {

// Where the digits run round this board, x outer double radius: boards print their numbers at
// different distances from the doubles. Digits make the front view vary along the circle at
// their radius, where a ring wire or the bare surround stays nearly even; the centre of the
// band of digit height with the most such variation is taken, over the circles wholly seen.
double numberBandCentre(const cv::Mat& frontF, const cv::Mat& seen, double ppu, const OrientationParams& params) {
    const double fallback = 0.5 * (params.drawnBandInner + params.drawnBandOuter);
    const double half = frontF.cols / 2.0;
    const double step = 0.01;
    std::vector<double> radii, spread;
    for (double r = params.drawnSearchInner; r <= params.drawnSearchOuter + 1e-9; r += step) {
        const int samples = std::max(90, static_cast<int>(2 * CV_PI * r * ppu));
        double sum = 0, sumSq = 0;
        int n = 0;
        for (int i = 0; i < samples; ++i) {
            const double t = 2 * CV_PI * i / samples;
            const int x = static_cast<int>(half + r * ppu * std::cos(t));
            const int y = static_cast<int>(half + r * ppu * std::sin(t));
            if (x < 0 || y < 0 || x >= frontF.cols || y >= frontF.rows || !seen.at<uchar>(y, x)) continue;
            const double v = frontF.at<float>(y, x);
            sum += v;
            sumSq += v * v;
            ++n;
        }
        radii.push_back(r);
        // A circle seen on less than half its length says too little.
        spread.push_back(n * 2 >= samples ? std::max(0.0, sumSq / n - (sum / n) * (sum / n)) : 0.0);
    }
    const int window = std::max(1, static_cast<int>(std::lround(params.drawnDigitHeight / step)));
    double best = 0;
    double centre = fallback;
    for (std::size_t i = 0; i + static_cast<std::size_t>(window) <= spread.size(); ++i) {
        double total = 0;
        for (int w = 0; w < window; ++w) total += spread[i + static_cast<std::size_t>(w)];
        if (total > best) {
            best = total;
            centre = 0.5 * (radii[i] + radii[i + static_cast<std::size_t>(window) - 1]);
        }
    }
    return centre;
}

}  // namespace

int findWedge20ByDrawnNumbers(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit,
                              const wire_processing::WireData& wires, const OrientationParams& params,
                              std::vector<float>* scores) {
    if (scores) scores->assign(20, 0.f);
    NumberBand numberBand;
    if (!numberBandOf(frame, ringFit, wires, numberBand)) return -1;
    const board_geometry::RingProjection& board = numberBand.board;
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
    const double reach = std::max(params.drawnBandOuter, params.drawnSearchOuter) + 0.1;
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
    const int boxH = static_cast<int>(std::lround((params.drawnBandOuter - params.drawnBandInner) * ppu));
    const int boxW = static_cast<int>(std::lround(1.6 * boxH));
    const double heights[] = {0.8, 1.0, 1.25};
    // A number standing level is seen in its tile (outward up) turned by its sector's angle from
    // the top; those templates are drawn turned so.
    std::array<double, 21> levelTurn{};
    for (int j = 0; j < 20; ++j) levelTurn[static_cast<std::size_t>(kSectorOrder[static_cast<std::size_t>(j)])] = 18.0 * j;
    const int kinds = params.drawnAnyLettering ? 2 : 1;  // upright (read both ways round), and level
    std::vector<std::array<std::array<std::vector<cv::Mat>, 21>, 2>> templateSets;
    for (const auto& margin : params.drawnMargins) {
        const int across = static_cast<int>(std::lround(margin[0] * ppu));
        const int along = static_cast<int>(std::lround(margin[1] * ppu));
        if (boxH - 2 * across < 3 || boxW - 2 * along < 3) continue;
        std::array<std::array<std::vector<cv::Mat>, 21>, 2> templates;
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
                // Drawn on a canvas large enough to turn, then cut to the template's size.
                const int side = 2 * std::max(boxW, boxH);
                cv::Mat canvas(side, side, CV_8UC1, cv::Scalar(0));
                cv::putText(canvas, text, cv::Point((side - ts.width) / 2, (side + ts.height) / 2),
                            cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255), thickness, cv::LINE_AA);
                const cv::Rect cut((side - (boxW - 2 * along)) / 2, (side - (boxH - 2 * across)) / 2,
                                   boxW - 2 * along, boxH - 2 * across);
                for (int kind = 0; kind < kinds; ++kind) {
                    cv::Mat turned = canvas;
                    if (kind == 1) {
                        const cv::Point2f mid(side / 2.f, side / 2.f);
                        cv::warpAffine(canvas, turned,
                                       cv::getRotationMatrix2D(mid, levelTurn[static_cast<std::size_t>(n)], 1.0),
                                       canvas.size(), cv::INTER_LINEAR);
                    }
                    cv::Mat tf;
                    turned(cut).convertTo(tf, CV_32F);
                    cv::GaussianBlur(tf, tf, cv::Size(0, 0), 1.0);
                    templates[static_cast<std::size_t>(kind)][static_cast<std::size_t>(n)].push_back(tf);
                }
            }
        }
        templateSets.push_back(std::move(templates));
    }
    if (templateSets.empty()) return -1;

    // The digits' band: where this board prints them, and the usual place; the reading that
    // leads most clearly is kept. A band that misses the digits reads noise, which leads by little.
    std::vector<double> centres{0.5 * (params.drawnBandInner + params.drawnBandOuter)};
    if (params.drawnFindBand) {
        const double found = numberBandCentre(frontF, seen, ppu, params);
        // Within a quarter of a digit's height the tiles cut out are nearly the same: one read does.
        if (std::abs(found - centres[0]) > 0.25 * params.drawnDigitHeight) centres.push_back(found);
    }
    int best = -1;
    std::vector<float> bestAll;
    double bestLead = -std::numeric_limits<double>::infinity();
    double bestRank = -std::numeric_limits<double>::infinity();
    const auto readAt = [&](double rc) {
        // Each tile's band cut out with the board's outward direction up. Whatever the lettering, a
        // rotation then decides which number a tile holds and which way round it is read.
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
        // Score of every number in every usable tile: upright, turned round, and standing level
        // (way 0, 1, 2). The tiles are independent, and these matches are most of the reader's time.
        std::vector<std::array<std::array<float, 3>, 21>> match(20);
        cv::parallel_for_(cv::Range(0, 20), [&](const cv::Range& range) {
            for (int k = range.start; k < range.end; ++k) {
                if (!usable[static_cast<std::size_t>(k)]) continue;
                cv::Mat turned;
                cv::rotate(patch[static_cast<std::size_t>(k)], turned, cv::ROTATE_180);
                for (int n = 1; n <= 20; ++n) {
                    for (int way = 0; way < kinds + 1; ++way) {
                        const cv::Mat& p = way == 1 ? turned : patch[static_cast<std::size_t>(k)];
                        const std::size_t kind = way == 2 ? 1 : 0;
                        float total = 0.f;
                        for (const auto& templates : templateSets) {
                            float best = -1.f;
                            for (const cv::Mat& tpl : templates[kind][static_cast<std::size_t>(n)]) {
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
        // A lettering says which way each number is read in its tile: turned with the ring (tops to
        // the bull on the lower half), tops outwards all round, or standing level.
        auto wayOf = [](int lettering, int j) {
            if (lettering == 2) return 2;
            if (lettering == 1) return 0;
            return std::cos(18.0 * j * CV_PI / 180.0) >= -1e-9 ? 0 : 1;
        };
        int usableTiles = 0;
        for (int k = 0; k < 20; ++k) usableTiles += usable[static_cast<std::size_t>(k)] ? 1 : 0;
        if (usableTiles < params.numbersMinTiles) return;
        for (int lettering = 0; lettering < (params.drawnAnyLettering ? 3 : 1); ++lettering) {
            std::vector<std::array<float, 20>> tileScore(20);
            for (int w = 0; w < 20; ++w) {
                for (int j = 0; j < 20; ++j) {
                    const int k = (w + j) % 20;
                    tileScore[static_cast<std::size_t>(w)][static_cast<std::size_t>(j)] =
                        usable[static_cast<std::size_t>(k)]
                            ? match[static_cast<std::size_t>(k)]
                                   [static_cast<std::size_t>(kSectorOrder[static_cast<std::size_t>(j)])]
                                   [static_cast<std::size_t>(wayOf(lettering, j))]
                            : 0.f;
                }
            }
            // A tile's scores are taken relative to its own mean over the rotations, so a logo or a
            // glare that matches anything counts no more than a plain tile.
            std::array<double, 20> mean{};
            for (int k = 0; k < 20; ++k) {
                if (!usable[static_cast<std::size_t>(k)]) continue;
                double sum = 0;
                for (int v = 0; v < 20; ++v) {
                    sum += tileScore[static_cast<std::size_t>(v)][static_cast<std::size_t>((k - v + 20) % 20)];
                }
                mean[static_cast<std::size_t>(k)] = sum / 20.0;
            }
            std::vector<float> all(20, 0.f);
            const int winner = clearestRotation(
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
            // The lead is judged against the winner's own score: these scores are small, and a wrong
            // rotation wins, when it does, by a hair. The lettering whose winner leads most is the
            // board's: near the top all three read alike, below they part.
            std::vector<float> sorted = all;
            std::sort(sorted.rbegin(), sorted.rend());
            const double lead = sorted[0] > 0 ? (sorted[0] - sorted[1]) / sorted[0] : 0.0;
            // Among the band places and letterings, the reading that leads by the most correlation
            // wins; its lead over its own score must still be clear. Chosen by that share alone,
            // a winner just over drawnMinScore, where a share is noise, outranked readings three
            // times as strong that named another wedge (calib_measure --varied 40, seed 11).
            const bool clear = winner >= 0 && lead >= params.drawnMinLead;
            const double rank = !params.drawnRankByLead ? lead : clear ? sorted[0] - sorted[1] : -1.0;
            if (lettering == 0 && bestAll.empty()) bestAll = all;
            if (winner >= 0 && rank > bestRank) {
                best = winner;
                bestRank = rank;
                bestLead = lead;
                bestAll = all;
            }
        }
    };
    for (const double rc : centres) readAt(rc);
    if (bestAll.empty()) return -1;
    if (scores) *scores = bestAll;
    return best >= 0 && bestLead >= params.drawnMinLead ? best : -1;
}

int findWedge20ByNumberProfile(const cv::Mat& frame, const ellipse_processing::RingFit& ringFit,
                               const wire_processing::WireData& wires, const OrientationParams& params,
                               std::vector<float>* scores) {
    if (scores) scores->assign(20, 0.f);
    NumberBand numberBand;
    if (!numberBandOf(frame, ringFit, wires, numberBand)) return -1;
    const board_geometry::RingProjection& board = numberBand.board;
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
