#include "tip_fusion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tip_fusion {

namespace {

// One camera's view carried into board millimetres.
struct BoardView {
    int camera = -1;
    cv::Point2d tip;
    bool has_tail = false;
    cv::Point2d tail;
    bool ends_known = false;  // the tail is the flight's side for certain
    bool has_mask_end = false;
    cv::Point2d mask_end;  // the line's end before a shadow was left behind
    double span_mm = 0.0;  // see CameraTip::span_mm
};

double distance(const cv::Point2d& a, const cv::Point2d& b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// How one camera stands to a candidate point.
struct Support {
    bool agrees = false;
    bool swapped = false;
    double cost = std::numeric_limits<double>::infinity();
    bool by_axis = false;  // an end's point agreed with through the camera's axis, not its end
    bool uncut = false;    // the line's uncut end agreed, not the point read past the shadow
};

// The end of a camera's line that a support took: its tip, its tail when swapped, or the uncut end.
const cv::Point2d& endTaken(const BoardView& view, const Support& s) {
    return s.swapped ? view.tail : (s.uncut ? view.mask_end : view.tip);
}

// A camera agrees with a point when one of its ends lies there.
Support endSupport(const BoardView& view, const cv::Point2d& point, const FusionParams& params) {
    Support s;
    const double toTip = distance(view.tip, point);
    s.cost = toTip;
    if (view.has_tail && !view.ends_known) {
        const double toTail = distance(view.tail, point);
        if (toTail + params.swap_cost_mm < toTip) {
            s.cost = toTail + params.swap_cost_mm;
            s.swapped = true;
        }
    }
    if (view.has_mask_end && params.shadow_ends) {
        const double toEnd = distance(view.mask_end, point);
        if (toEnd + params.swap_cost_mm < s.cost) {
            s.cost = toEnd + params.swap_cost_mm;
            s.swapped = false;
            s.uncut = true;
        }
    }
    s.agrees = (s.swapped || s.uncut ? s.cost - params.swap_cost_mm : s.cost) <= params.agree_mm;
    return s;
}

// A camera agrees with a point where the axes cross when the point lies on its axis, at or a
// little past one of its ends (the mask may have lost the shaft's last stretch before the point),
// or, with between_ends, between its ends: a dart's shadow falling straight away from the camera
// continues the dart's line on the board, and the camera's end then lies on the shadow's far end.
Support axisSupport(const BoardView& view, const cv::Point2d& point, const FusionParams& params,
                    bool between_ends = false) {
    Support s;
    if (!view.has_tail) return s;
    const cv::Point2d along = view.tip - view.tail;
    const double length = std::hypot(along.x, along.y);
    if (length <= 0.0) return s;
    const cv::Point2d unit = along / length;
    const cv::Point2d rel = point - view.tail;
    const double t = rel.dot(unit);  // 0 at the tail, length at the tip
    const double off = std::abs(rel.x * unit.y - rel.y * unit.x);
    if (off > params.agree_mm) return s;
    // Past the tip (or, swapped, past the tail) by at most the reach.
    if (t >= length - params.agree_mm && t <= length + params.max_reach_mm) {
        s = {true, false, off + params.agree_mm};
    } else if (!view.ends_known && t <= params.agree_mm && t >= -params.max_reach_mm) {
        s = {true, true, off + params.agree_mm + params.swap_cost_mm};
    } else if (between_ends && t > 0.0 && t < length) {
        s = {true, false, off + params.agree_mm + params.swap_cost_mm};
        s.by_axis = true;
    }
    return s;
}

// How far a point lies from the line through a camera's ends.
double lineDistance(const BoardView& view, const cv::Point2d& point) {
    const cv::Point2d along = view.tip - view.tail;
    const double length = std::hypot(along.x, along.y);
    if (length <= 0.0) return distance(view.tip, point);
    const cv::Point2d rel = point - view.tail;
    return std::abs(rel.x * along.y - rel.y * along.x) / length;
}

// Where two cameras' axes cross, when they cross steeply enough to say.
bool crossing(const BoardView& a, const BoardView& b, const FusionParams& params, cv::Point2d& point) {
    if (!a.has_tail || !b.has_tail) return false;
    const cv::Point2d da = a.tip - a.tail;
    const cv::Point2d db = b.tip - b.tail;
    const double na = std::hypot(da.x, da.y);
    const double nb = std::hypot(db.x, db.y);
    if (na <= 0.0 || nb <= 0.0) return false;
    const double cross = da.x * db.y - da.y * db.x;
    const double sine = std::abs(cross) / (na * nb);
    if (sine < std::sin(params.min_crossing_deg * CV_PI / 180.0)) return false;
    const cv::Point2d w = b.tail - a.tail;
    const double t = (w.x * db.y - w.y * db.x) / cross;
    point = a.tail + t * da;
    return true;
}

// The point nearest (least squares) to the given cameras' axes.
cv::Point2d axesPoint(const std::vector<const BoardView*>& views, const cv::Point2d& fallback) {
    cv::Matx22d A = cv::Matx22d::zeros();
    cv::Vec2d b(0.0, 0.0);
    for (const BoardView* v : views) {
        cv::Point2d d = v->tip - v->tail;
        const double n = std::hypot(d.x, d.y);
        if (n <= 0.0) continue;
        d /= n;
        // Projector onto the line's normal.
        const cv::Matx22d P(1.0 - d.x * d.x, -d.x * d.y, -d.x * d.y, 1.0 - d.y * d.y);
        A += P;
        b += P * cv::Vec2d(v->tail.x, v->tail.y);
    }
    if (std::abs(cv::determinant(A)) < 1e-9) return fallback;
    const cv::Vec2d x = A.inv() * b;
    return {x[0], x[1]};
}

struct Candidate {
    cv::Point2d point;
    bool from_axes = false;
};

// A result with nothing found yet: each camera's own tip, nothing swapped or uncut.
FusedTip nothingFound(const std::vector<CameraTip>& cameras) {
    FusedTip result;
    result.camera_tip_px.resize(cameras.size());
    result.swapped.assign(cameras.size(), false);
    result.uncut.assign(cameras.size(), false);
    for (std::size_t i = 0; i < cameras.size(); ++i) result.camera_tip_px[i] = cameras[i].tip_px;
    return result;
}

// Every end of every camera and every steep crossing of two axes.
std::vector<Candidate> endsAndCrossings(const std::vector<BoardView>& views, const FusionParams& params) {
    std::vector<Candidate> candidates;
    for (const BoardView& v : views) {
        candidates.push_back({v.tip, false});
        if (v.has_tail && !v.ends_known) candidates.push_back({v.tail, false});
        if (v.has_mask_end && params.shadow_ends) candidates.push_back({v.mask_end, false});
    }
    for (std::size_t a = 0; a < views.size(); ++a) {
        for (std::size_t b = a + 1; b < views.size(); ++b) {
            cv::Point2d p;
            if (crossing(views[a], views[b], params, p)) candidates.push_back({p, true});
        }
    }
    return candidates;
}

// Each camera that saw the dart and has a map, carried onto the board.
std::vector<BoardView> boardViews(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard) {
    std::vector<BoardView> views;
    for (std::size_t i = 0; i < cameras.size() && i < toBoard.size(); ++i) {
        const CameraTip& c = cameras[i];
        if (!c.seen || !toBoard[i] || !finite(c.tip_px)) continue;
        BoardView v;
        v.camera = static_cast<int>(i);
        v.ends_known = c.ends_known;
        v.span_mm = c.span_mm;
        const cv::Point2f tip = toBoard[i](c.tip_px);
        if (!finite(tip)) continue;
        v.tip = tip;
        if (c.has_tail && finite(c.tail_px)) {
            const cv::Point2f tail = toBoard[i](c.tail_px);
            if (finite(tail) && (tail.x != tip.x || tail.y != tip.y)) {
                v.tail = tail;
                v.has_tail = true;
            }
        }
        if (c.has_mask_end && finite(c.mask_end_px)) {
            const cv::Point2f end = toBoard[i](c.mask_end_px);
            if (finite(end)) {
                v.mask_end = end;
                v.has_mask_end = true;
            }
        }
        views.push_back(v);
    }
    return views;
}

// Half the square of a distance in sigmas: the cost of a normal spread.
double halfSquare(double sigmas) { return 0.5 * sigmas * sigmas; }

// What a camera's reading costs a candidate point (half the square of its distance in sigmas,
// at most params.outlier_cost), and which of its ends stands for the point there.
struct ReadingCost {
    double cost = 0.0;
    double uncapped = 0.0;  // the cost before the most the reading weighs
    bool swapped = false;  // the reading's other end is the point's side
    bool uncut = false;    // the point lies nearer the uncut end than the cut
};

// The cost along and across one orientation of a line (from its point end `tip` towards `tail`).
double lineCost(const cv::Point2d& tip, const cv::Point2d& tail, const BoardView& view, bool cut,
                const cv::Point2d& point, const FusionParams& params) {
    const cv::Point2d along = tip - tail;
    const double length = std::hypot(along.x, along.y);
    const cv::Point2d unit = along / length;  // towards the point's side
    const cv::Point2d rel = point - tip;
    const double past = rel.dot(unit);  // how far the point lies beyond this end
    const double off = std::abs(rel.x * unit.y - rel.y * unit.x);
    double alongCost;
    if (cut) {
        // The point lies between the cut and the uncut end: likeliest at either, possible
        // anywhere between them, and no more than an end's spread outside.
        const double end = (view.mask_end - tip).dot(unit);
        const double lo = -params.end_sigma_mm, hi = end + params.end_sigma_mm;
        const double outside = past < lo ? lo - past : (past > hi ? past - hi : 0.0);
        alongCost = std::min({outside / params.end_sigma_mm + 1.0, halfSquare(past / params.end_sigma_mm),
                              halfSquare((past - end) / params.end_sigma_mm)});
    } else if (past <= 0.0) {
        // Short of the reading's end: the mask never runs on past the point but by its spread.
        alongCost = halfSquare(past / params.end_sigma_mm);
    } else {
        // Past the end: the point was lost over its last stretch, the shorter the likelier.
        alongCost = std::min(halfSquare(past / params.end_sigma_mm), past / params.short_scale_mm + 1.0);
    }
    return halfSquare(off / params.line_sigma_mm) + alongCost;
}

// How much a camera's reading weighs, of one that spans a whole dart (see
// FusionParams::weigh_by_span).
double spanShare(const BoardView& view, const FusionParams& params) {
    if (!params.weigh_by_span || view.span_mm <= 0.0 || params.full_span_mm <= 0.0) return 1.0;
    return std::clamp(view.span_mm / params.full_span_mm, params.least_span_share, 1.0);
}

ReadingCost readingCost(const BoardView& view, const cv::Point2d& point, const FusionParams& params) {
    ReadingCost r;
    const double share = spanShare(view, params);
    const auto weigh = [&](double cost) { return share * std::min(params.outlier_cost, cost); };
    if (!view.has_tail) {
        r.uncapped = halfSquare(distance(view.tip, point) / params.end_sigma_mm);
        r.cost = weigh(r.uncapped);
        return r;
    }
    const bool cut = view.has_mask_end && params.shadow_ends;
    r.cost = lineCost(view.tip, view.tail, view, cut, point, params);
    if (!view.ends_known) {
        const double other = lineCost(view.tail, view.tip, view, false, point, params) + params.swap_cost_mm;
        if (other < r.cost) {
            r.cost = other;
            r.swapped = true;
        }
    }
    r.uncapped = r.cost;
    r.cost = weigh(r.cost);
    if (cut && !r.swapped) r.uncut = distance(view.mask_end, point) < distance(view.tip, point);
    return r;
}

// The readings' costs, and a thousandth of the distances from the cameras' lines: where the
// costs tie (every camera but one read off the point), the point nearest the other cameras'
// lines wins, as every camera's line runs through the point however short or long it read.
double totalCost(const std::vector<BoardView>& views, const cv::Point2d& point, const FusionParams& params) {
    constexpr double kLineTieBreak = 1e-3;
    double total = 0.0;
    for (const BoardView& v : views) {
        total += readingCost(v, point, params).cost;
        total += kLineTieBreak * (v.has_tail ? lineDistance(v, point) : distance(v.tip, point));
    }
    return total;
}

}  // namespace

FusedTip fuseByLikelihood(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard,
                          const FusionParams& params) {
    FusedTip result = nothingFound(cameras);
    const std::vector<BoardView> views = boardViews(cameras, toBoard);
    if (views.empty()) return result;

    cv::Point2d best = views.front().tip;
    double bestCost = std::numeric_limits<double>::infinity();
    for (const Candidate& c : endsAndCrossings(views, params)) {
        const double cost = totalCost(views, c.point, params);
        if (cost < bestCost) {
            bestCost = cost;
            best = c.point;
        }
    }
    // Then downhill on a shrinking grid: the least cost lies between the candidates as often
    // as on one (a short end and a crossing of two lines that pass it by a millimetre).
    for (const double step : {2.0, 1.0, 0.5, 0.25}) {
        for (int round = 0; round < 6; ++round) {
            cv::Point2d next = best;
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    if (dx == 0 && dy == 0) continue;
                    const cv::Point2d p = best + cv::Point2d(dx * step, dy * step);
                    const double cost = totalCost(views, p, params);
                    if (cost < bestCost) {
                        bestCost = cost;
                        next = p;
                    }
                }
            }
            if (next == best) break;
            best = next;
        }
    }

    result.found = true;
    result.board_mm = cv::Point2f(static_cast<float>(best.x), static_cast<float>(best.y));
    // The cameras whose readings the point explains agree on it; where none or only one does,
    // the point still rests on every camera's line, and one camera (the one it explains best)
    // stands for it. Which readings it explains does not depend on how much each weighs.
    std::vector<ReadingCost> costs;
    for (const BoardView& v : views) costs.push_back(readingCost(v, best, params));
    std::size_t cheapest = 0;
    for (std::size_t k = 0; k < views.size(); ++k) {
        const auto explained = [&](std::size_t j) { return std::min(costs[j].uncapped, params.outlier_cost); };
        if (explained(k) < explained(cheapest)) cheapest = k;
        if (costs[k].uncapped < params.outlier_cost) result.cameras.push_back(views[k].camera);
    }
    if (result.cameras.size() < 2) {
        result.cameras = {views[cheapest].camera};
        // Chosen by the other cameras' lines where they have any; without lines the engine's
        // vote on the cameras' scores decides.
        result.by_lines = views.size() >= 2 && std::any_of(views.begin(), views.end(), [&](const BoardView& v) {
                              return v.has_tail && v.camera != views[cheapest].camera;
                          });
    }
    for (std::size_t k = 0; k < views.size(); ++k) {
        const int i = views[k].camera;
        if (std::find(result.cameras.begin(), result.cameras.end(), i) == result.cameras.end()) continue;
        const auto camera = static_cast<std::size_t>(i);
        result.swapped[camera] = costs[k].swapped;
        result.uncut[camera] = costs[k].uncut;
        if (costs[k].swapped) result.camera_tip_px[camera] = cameras[camera].tail_px;
        if (costs[k].uncut) result.camera_tip_px[camera] = cameras[camera].mask_end_px;
        const BoardView& v = views[k];
        const cv::Point2d end = costs[k].swapped ? v.tail : (costs[k].uncut ? v.mask_end : v.tip);
        if (distance(end, best) <= params.agree_mm) ++result.ends;
        result.spread_mm = std::max(result.spread_mm, v.has_tail ? lineDistance(v, best) : distance(v.tip, best));
    }
    result.from_axes = result.ends < static_cast<int>(result.cameras.size());
    return result;
}

FusedTip fuseTips(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard,
                  const FusionParams& params, bool alone) {
    FusedTip result = nothingFound(cameras);

    const std::vector<BoardView> views = boardViews(cameras, toBoard);
    if (views.empty()) return result;

    const std::vector<Candidate> candidates = endsAndCrossings(views, params);

    // A camera's axis reaches past its end as far as another dart may hide the new one; a dart
    // alone in the board is hidden by nothing.
    FusionParams reach = params;
    if (alone) reach.max_reach_mm = std::min(params.max_reach_mm, params.clear_reach_mm);
    FusionParams hidden = reach;
    hidden.max_reach_mm = alone ? reach.max_reach_mm : params.hidden_reach_mm;

    // The candidate most cameras agree on; among equals the one they agree on most closely.
    std::size_t bestCount = 0;
    double bestCost = std::numeric_limits<double>::infinity();
    std::vector<Support> bestSupport;
    Candidate best{};
    for (const Candidate& c : candidates) {
        std::vector<Support> support;
        std::size_t count = 0;
        double cost = 0.0;
        for (const BoardView& v : views) {
            // A line run on along a shadow confirms a point other cameras' ends found; it does not
            // make one where lines cross (two axes also cross among the flights, off the board).
            Support s = c.from_axes ? axisSupport(v, c.point, reach, params.shadow_lines && params.shadow_crossings)
                                    : endSupport(v, c.point, params);
            if (!c.from_axes && !s.agrees && params.end_on_axis) {
                // A camera that lost the last of the shaft behind another dart still sees the
                // point on its axis, a little past the end it found.
                const Support a = axisSupport(v, c.point, hidden, params.shadow_lines);
                if (a.agrees && !a.swapped) {
                    s = a;
                    s.by_axis = true;
                }
            }
            support.push_back(s);
            if (s.agrees) {
                ++count;
                cost += s.cost;
            }
        }
        if (count > bestCount || (count == bestCount && cost < bestCost)) {
            bestCount = count;
            bestCost = cost;
            bestSupport = support;
            best = c;
        }
    }

    std::vector<const BoardView*> agreeing;
    for (std::size_t k = 0; k < views.size(); ++k) {
        if (bestSupport[k].agrees) agreeing.push_back(&views[k]);
    }

    cv::Point2d point;
    if (bestCount >= 2 && best.from_axes) {
        point = axesPoint(agreeing, best.point);
    } else if (bestCount >= 2) {
        // The mean of the agreeing cameras' ends; a camera agreeing through its axis confirms
        // the point without moving it.
        point = {0.0, 0.0};
        int ends = 0;
        for (std::size_t k = 0; k < views.size(); ++k) {
            if (!bestSupport[k].agrees || bestSupport[k].by_axis) continue;
            point += endTaken(views[k], bestSupport[k]);
            ++ends;
        }
        point = ends > 0 ? point / static_cast<double>(ends) : best.point;
    } else {
        // Nobody agrees: the camera whose point lies nearest the others' (the only one, when
        // one camera alone sees the dart) keeps its own choice.
        std::size_t chosen = 0;
        double chosenSum = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < views.size(); ++k) {
            double sum = 0.0;
            for (const BoardView& o : views) sum += distance(views[k].tip, o.tip);
            if (sum < chosenSum) {
                chosenSum = sum;
                chosen = k;
            }
        }
        if (params.lines_decide) {
            // Every camera's line runs through the point however short or long it read the dart,
            // so the end that lies nearest the other cameras' lines is the likeliest point.
            double chosenMean = std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < views.size(); ++k) {
                double sum = 0.0;
                int lines = 0;
                for (std::size_t o = 0; o < views.size(); ++o) {
                    if (o == k || !views[o].has_tail) continue;
                    sum += lineDistance(views[o], views[k].tip);
                    ++lines;
                }
                if (lines > 0 && sum / lines < chosenMean) {
                    chosenMean = sum / lines;
                    chosen = k;
                    result.by_lines = views.size() >= 2;
                }
            }
        }
        bestSupport.assign(views.size(), Support{});
        bestSupport[chosen] = {true, false, 0.0};
        point = views[chosen].tip;
    }

    result.found = true;
    result.board_mm = cv::Point2f(static_cast<float>(point.x), static_cast<float>(point.y));
    result.from_axes = bestCount >= 2 && best.from_axes;
    for (std::size_t k = 0; k < views.size(); ++k) {
        if (!bestSupport[k].agrees) continue;
        const int i = views[k].camera;
        result.cameras.push_back(i);
        result.swapped[i] = bestSupport[k].swapped;
        result.uncut[i] = bestSupport[k].uncut;
        if (bestSupport[k].swapped) result.camera_tip_px[i] = cameras[i].tail_px;
        if (bestSupport[k].uncut) result.camera_tip_px[i] = cameras[i].mask_end_px;
        const cv::Point2d end = endTaken(views[k], bestSupport[k]);
        if (!result.from_axes && !bestSupport[k].by_axis) {
            result.spread_mm = std::max(result.spread_mm, distance(end, point));
            ++result.ends;
        }
    }
    if (result.from_axes) {
        for (const BoardView* v : agreeing) result.spread_mm = std::max(result.spread_mm, lineDistance(*v, point));
    }
    return result;
}

FusedTip fuseWithSecondLook(const std::vector<CameraTip>& cameras, const std::vector<ToBoard>& toBoard,
                            const FusionParams& params, bool alone) {
    if (params.by_likelihood) return fuseByLikelihood(cameras, toBoard, params);
    FusedTip fused = fuseTips(cameras, toBoard, params, alone);
    const auto seeing = std::count_if(cameras.begin(), cameras.end(), [](const CameraTip& t) { return t.seen; });
    // A point resting on one camera's end and the others' axes is looked at again too: two
    // cameras' ends that meet a little farther apart outweigh it.
    const bool oneEnd = params.two_ends_over_axes && fused.found && !fused.from_axes && fused.cameras.size() >= 2 &&
                        fused.ends < 2;
    if (seeing >= 2 && (fused.cameras.size() < 2 || oneEnd) && params.loose_agree_mm > params.agree_mm) {
        FusionParams loose = params;
        loose.agree_mm = params.loose_agree_mm;
        const FusedTip second = fuseTips(cameras, toBoard, loose, alone);
        if (second.found && second.cameras.size() >= 2 && (!oneEnd || second.ends >= 2)) fused = second;
    }
    return fused;
}

}  // namespace tip_fusion
