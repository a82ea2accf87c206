#include "detection_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "board_geometry.h"
#include "dart_processing.h"
#include "dartboard_visualization.h"
#include "legacy_detection.h"
#include "motion_processing.h"

bool DetectionEngine::isPointInEllipse(const cv::Point2f& point, const cv::RotatedRect& ellipse) {
    return board_geometry::insideEllipse(point, ellipse);
}

// Where a tip becomes a score: the board module, beside the board's geometry.
std::string DetectionEngine::scoreAtPoint(const cv::Point2f& point, const DartboardCalibration& calibration) {
    return board_geometry::scoreAtPixel(point, calibration);
}

namespace {

bool hasValidGeometry(const DartboardCalibration& c) {
    return c.ellipses.hasValidDoubles && c.ellipses.hasValidBulls && c.wires.isValid;
}

bool isOriented(const DartboardCalibration& c) {
    return orientation_processing::isOriented(c.orientation);
}

const char* positionName(orientation_processing::CameraPosition position) {
    switch (position) {
        case orientation_processing::CameraPosition::TOP: return "TOP";
        case orientation_processing::CameraPosition::MIDDLE: return "MIDDLE";
        case orientation_processing::CameraPosition::BOTTOM: return "BOTTOM";
        default: return "UNKNOWN";
    }
}

motion_processing::MotionParams engineMotionParams() {
    motion_processing::MotionParams p;
    p.morph_type = 0;
    p.morph_kernel_size = 4;
    p.threshold_ratio = 0.05;
    p.binary_threshold = 10;
    p.blur_kernel_size = 5;
    p.blur_sigma_x = 10;
    p.blur_sigma_y = 10;
    p.spike_threshold = 0.08;
    p.low_threshold = 0.001;
    p.min_cameras_for_event = 2;
    p.spike_window_frames = 10;
    p.stability_frames = 15;
    p.max_event_duration_ms = 10000;
    p.cooldown_period_ms = 1000;
    return p;
}

}  // namespace

DetectionEngine::Params DetectionEngine::Params::asWritten() {
    Params params;
    params.darts = dart_processing::DartParams::asWritten();
    params.fuse_on_board = false;
    params.refresh_after_clear = false;
    params.rest_trigger = false;
    params.board_relative_bar = false;
    params.board_region_only = false;
    params.judge_from_spike = false;
    params.motion_work_scale = 1.0;
    params.judge_still_run = false;
    params.shake_still_frames = 0;
    params.rest.tremor_px = 0.0;
    params.rest.lone_sudden_change = false;
    params.fusion.weigh_by_span = false;
    return params;
}

DetectionEngine::DetectionEngine(int width, int height) : DetectionEngine(width, height, Params()) {}

DetectionEngine::DetectionEngine(int width, int height, const Params& params)
    : width_(width), height_(height), params_(params), darts_(params.darts), rest_watch_(params.rest) {
    if (params.rest_trigger) darts_.stability_frames = params.rest_still_frames;
}

bool DetectionEngine::repeatsPreviousFrame(const std::vector<cv::Mat>& frames) {
    bool same = seen_rows_.size() == frames.size();
    seen_rows_.resize(frames.size());
    seen_types_.resize(frames.size(), -1);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat& frame = frames[i];
        cv::Mat& rows = seen_rows_[i];
        if (frame.empty()) {
            same = false;
            rows.release();
            continue;
        }
        const int count = (frame.rows + kRowStep - 1) / kRowStep;
        const int width = frame.cols * static_cast<int>(frame.elemSize());
        if (rows.rows != count || rows.cols != width || seen_types_[i] != frame.type()) {
            same = false;
            rows.create(count, width, CV_8UC1);
            seen_types_[i] = frame.type();
        }
        for (int r = 0; r < count; ++r) {
            const unsigned char* source = frame.ptr(r * kRowStep);
            unsigned char* kept = rows.ptr(r);
            if (same && std::memcmp(source, kept, static_cast<std::size_t>(width)) == 0) continue;
            same = false;
            std::memcpy(kept, source, static_cast<std::size_t>(width));
        }
    }
    return same;
}

std::vector<cv::Mat> DetectionEngine::greyHalfSize(const std::vector<cv::Mat>& frames) {
    std::vector<cv::Mat> halves(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat& frame = frames[i];
        if (frame.cols < 2 || frame.rows < 2 || frame.type() != CV_8UC3) continue;
        cv::Mat grey;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, halves[i], cv::Size(frame.cols / 2, frame.rows / 2), 0, 0, cv::INTER_AREA);
    }
    return halves;
}

std::int64_t DetectionEngine::nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool DetectionEngine::calibrate(const std::vector<cv::Mat>& frames, std::string& error,
                                const hand_calibration::CameraHandPoints& hand,
                                const std::vector<double>& pixelAspects) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!restartCalibrationLocked(frames, error)) return false;
    const bool byHand = std::any_of(hand.begin(), hand.end(), [](const auto& points) { return points.has_value(); });
    return acceptLocked(byHand ? hand_calibration::calibrateCameras(frames, hand, pixelAspects)
                               : geometry_calibration::calibrateMultipleCameras(frames, pixelAspects),
                        frames, error);
}

bool DetectionEngine::adoptCalibrations(std::vector<DartboardCalibration> records, const std::vector<cv::Mat>& frames,
                                        std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!restartCalibrationLocked(frames, error)) return false;
    return acceptLocked(std::move(records), frames, error);
}

bool DetectionEngine::restartCalibrationLocked(const std::vector<cv::Mat>& frames, std::string& error) {
    {
        std::lock_guard<std::mutex> records(records_mutex_);
        calibrated_ = false;
        calibrations_.clear();
    }
    backgrounds_.clear();
    legacy_detection::resetAll();
    if (frames.size() != 3 ||
        std::any_of(frames.begin(), frames.end(), [](const cv::Mat& f) { return f.empty(); })) {
        error = "Kalibrering kräver tre kompletta kamerabilder";
        return false;
    }
    return true;
}

bool DetectionEngine::acceptLocked(std::vector<DartboardCalibration> found, const std::vector<cv::Mat>& frames,
                                   std::string& error) {
    {
        std::lock_guard<std::mutex> records(records_mutex_);
        calibrations_ = std::move(found);
        if (calibrations_.size() != 3) calibrations_.clear();
    }
    if (calibrations_.empty()) {
        error = "Geometrikalibreringen gav inte resultat för alla tre kameror";
        return false;
    }
    if (!std::all_of(calibrations_.begin(), calibrations_.end(), hasValidGeometry)) {
        error = "En eller flera kameror kunde inte hitta tavlans ringar och trådar";
        return false;
    }
    if (std::none_of(calibrations_.begin(), calibrations_.end(), isOriented)) {
        error = "Ingen kamera kunde bestämma var 20-segmentet sitter";
        return false;
    }

    for (const auto& frame : frames) backgrounds_.push_back(frame.clone());
    restartRestWatchLocked();
    darts_.views.assign(calibrations_.size(), dart_processing::BoardView());
    for (std::size_t i = 0; i < calibrations_.size(); ++i) {
        // The board's normal does not depend on where 20 is: a camera that could not place it
        // still knows which way its darts stand out.
        DartboardCalibration record = calibrations_[i];
        if (!isOriented(record)) {
            record.orientation.isStarCamera = true;
            record.orientation.wedge20WireIndex = 0;
        }
        const board_geometry::BoardCamera camera =
            board_geometry::estimateCamera(board_geometry::BoardPlane(record), cv::Size(width_, height_));
        darts_.views[i].valid = camera.valid;
        darts_.views[i].projection = camera.projection;
    }
    darts_.board_regions.clear();
    if (params_.board_region_only) {
        // The rest watch's region: the board out to where a dart in its face still has barrel
        // and flight.
        for (const auto& c : calibrations_) {
            const cv::RotatedRect ring = c.ellipses.outerDoubleEllipse;
            cv::Mat region(height_, width_, CV_8UC1, cv::Scalar(0));
            if (ring.size.width > 0.f && ring.size.height > 0.f) {
                const cv::RotatedRect around(ring.center, ring.size * static_cast<float>(params_.rest.region_scale),
                                             ring.angle);
                cv::ellipse(region, around, cv::Scalar(255), cv::FILLED);
            } else {
                region.setTo(255);
            }
            darts_.board_regions.push_back(region);
        }
    }
    darts_.board_areas_px.clear();
    if (params_.board_relative_bar) {
        for (const auto& c : calibrations_) {
            const cv::Size2f ring = c.ellipses.outerDoubleEllipse.size;
            darts_.board_areas_px.push_back(CV_PI / 4.0 * ring.width * ring.height);
        }
    }
    {
        std::lock_guard<std::mutex> records(records_mutex_);
        calibrated_ = true;
    }
    legacy_detection::resetAll();
    return true;
}

void DetectionEngine::clearCalibration() {
    std::lock_guard<std::mutex> lock(mutex_);
    {
        std::lock_guard<std::mutex> records(records_mutex_);
        calibrated_ = false;
        calibrations_.clear();
    }
    backgrounds_.clear();
    legacy_detection::resetAll();
    restartRestWatchLocked();
}

void DetectionEngine::restartRestWatchLocked() {
    std::vector<cv::RotatedRect> rings;
    for (const auto& c : calibrations_) rings.push_back(c.ellipses.outerDoubleEllipse);
    rest_watch_.setBoards(rings, cv::Size(width_, height_));
    judged_since_spike_ = false;
    shake_pending_ = false;
    motion_state_ = motion_processing::IDLE;
    seen_rows_.clear();
    recent_.clear();
    shake_gathering_ = false;
}

bool DetectionEngine::calibrated() const {
    std::lock_guard<std::mutex> records(records_mutex_);
    return calibrated_;
}

std::vector<DartboardCalibration> DetectionEngine::calibrations() const {
    std::lock_guard<std::mutex> records(records_mutex_);
    return calibrated_ ? calibrations_ : std::vector<DartboardCalibration>();
}

std::optional<DetectionEngine::Event> DetectionEngine::process(const std::vector<cv::Mat>& frames) {
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);

    if (!calibrated_ || frames.size() != 3 || backgrounds_.size() != 3) return std::nullopt;
    if (std::any_of(frames.begin(), frames.end(), [](const cv::Mat& f) { return f.empty(); })) return std::nullopt;

    // Frames the cameras already delivered, seen again because this cycle came round before the
    // capture did, read as a board at rest: two such cycles end a throw's or a sweep's motion
    // early. Such a set is left out, unless the cameras stay frozen.
    const bool repeated = repeatsPreviousFrame(frames);
    if (repeated && repeated_cycles_ < kMaxRepeatedCycles) {
        ++repeated_cycles_;
        return std::nullopt;
    }
    if (!repeated) repeated_cycles_ = 0;

    // Each frame in grey at half size, made once for the stages that watch the whole picture: the
    // shake stage (at a quarter) and the rest watch (at half size) read it instead of the frame,
    // so a still board's full frames are read once a cycle.
    const bool motionFromHalves = params_.motion_work_scale > 0.0 && params_.motion_work_scale <= 0.5;
    std::vector<cv::Mat> halves;
    if (params_.rest_trigger || motionFromHalves) halves = greyHalfSize(frames);
    motion_processing::MotionParams motionParams = engineMotionParams();
    motionParams.work_scale = motionFromHalves ? 2.0 * params_.motion_work_scale : params_.motion_work_scale;
    const motion_processing::MotionResult motion =
        motion_processing::processMotion(motionFromHalves ? halves : frames, backgrounds_, false, motionParams);
    bool judge = motion.motion_finished;
    if (params_.rest_trigger) {
        if (motion.current_state == motion_processing::SPIKE_DETECTED && motion_state_ != motion.current_state) {
            judged_since_spike_ = false;
        }
        motion_state_ = motion.current_state;
        // Both ways in lead to the one judgement: a shake whose throw was judged meanwhile is over;
        // one that ends while the rest watch still sees motion is judged once it sees none.
        const bool shaking = motion.current_state == motion_processing::SPIKE_DETECTED ||
                             motion.current_state == motion_processing::STABILIZING;
        const bool early = params_.judge_from_spike && shaking && !judge;
        if ((judge || early) && !judged_since_spike_) shake_pending_ = true;
        judge = false;
        const rest_processing::RestVerdict rest = rest_watch_.update(frames, halves);
        last_rest_ = rest;
        const bool afterShake = shake_pending_ && !rest.moving && !(early && rest.large_unsettled);
        if (rest.settled_change || afterShake) judge = true;
        // Still frames only: a board that moves while they are gathered is judged once it rests.
        if (rest.moving) {
            dart_processing::abandonCollection();
            judge = false;
        }
        if (!dart_processing::collecting_frames) shake_gathering_ = false;
        followEmptyBoardLocked(frames, rest.quiet && !judge && !dart_processing::collecting_frames &&
                                           dart_processing::best_previous_state == dart_processing::CLEAN);
        // Only a shake's judgement starts with the frames before it: a change that settled
        // without one (a rigid rig's dart, or a person's shade pausing) is judged on frames
        // gathered from now on, and a shade that moves on meanwhile is no dart.
        if (judge && afterShake && !dart_processing::collecting_frames) {
            shake_gathering_ = params_.shake_still_frames > 0;
            if (shake_gathering_) {
                shake_darts_ = darts_;
                shake_darts_.stability_frames = params_.shake_still_frames;
            }
            gatherStillRunLocked();
        }
        keepRecentLocked(frames, rest);
    }
    const dart_processing::DartStateResult darts =
        dart_processing::processDartState(frames, backgrounds_, judge, false, judgingParamsLocked());
    if (!darts.camera_results.empty()) last_readings_ = darts.camera_results;
    if (params_.rest_trigger && !darts.camera_results.empty()) {
        judged_since_spike_ = true;
        shake_pending_ = false;
        // What the board shows now is accounted for once the count moved; a change the judgement
        // could not account for (a camera whose frames still lagged behind the dart) is judged
        // again, a few times, before the watch takes it as the board at rest.
        if (darts.current_state != darts.previous_state || ++unexplained_judgements_ >= kUnexplainedJudgements) {
            rest_watch_.rebase(frames);
            unexplained_judgements_ = 0;
        }
    }
    if (darts.current_state == darts.previous_state) return std::nullopt;
    if (params_.refresh_after_clear && darts.current_state == dart_processing::CLEAN) refreshBackgroundsLocked(darts);

    Event event = formEvent(darts, calibrations_, params_.fuse_on_board, params_.fusion);
    event.processing_time_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return event;
}

const dart_processing::DartParams& DetectionEngine::judgingParamsLocked() const {
    return shake_gathering_ ? shake_darts_ : darts_;
}

void DetectionEngine::gatherStillRunLocked() {
    if (!params_.judge_still_run) return;
    // The frames kept before this cycle that are still, each against the next one: this cycle's
    // frames are (the watch saw no motion in this cycle), and so back while each was reached
    // without motion.
    // Fewer than the judgement needs: the last of its frames is this cycle's, judged by the caller.
    const dart_processing::DartParams& judging = judgingParamsLocked();
    std::size_t first = recent_.size();
    while (first > 0 && static_cast<int>(recent_.size() - first) + 1 < judging.stability_frames) {
        --first;
        if (!recent_[first].reached_still) break;
    }
    for (std::size_t k = first; k < recent_.size(); ++k) {
        dart_processing::processDartState(recent_[k].frames, backgrounds_, k == first, false, judging);
    }
}

void DetectionEngine::keepRecentLocked(const std::vector<cv::Mat>& frames, const rest_processing::RestVerdict& rest) {
    // A board at rest and as it was needs none: the copies are made only while a change is seen.
    if (!params_.judge_still_run || rest.quiet) {
        recent_.clear();
        return;
    }
    RecentFrames kept;
    kept.reached_still = !rest.moving;
    for (const cv::Mat& f : frames) kept.frames.push_back(f.clone());
    recent_.push_back(std::move(kept));
    while (static_cast<int>(recent_.size()) > std::max(0, darts_.stability_frames - 1)) recent_.pop_front();
}

void DetectionEngine::followEmptyBoardLocked(const std::vector<cv::Mat>& frames, bool quiet) {
    quiet_cycles_ = quiet ? quiet_cycles_ + 1 : 0;
    if (params_.follow_empty_cycles <= 0 || quiet_cycles_ < params_.follow_empty_cycles) return;
    quiet_cycles_ = 0;
    for (std::size_t i = 0; i < frames.size() && i < backgrounds_.size(); ++i) {
        const cv::Mat& f = frames[i];
        if (f.empty() || f.size() != backgrounds_[i].size() || f.type() != backgrounds_[i].type()) continue;
        cv::addWeighted(backgrounds_[i], 0.5, f, 0.5, 0.0, backgrounds_[i]);
    }
}

void DetectionEngine::refreshBackgroundsLocked(const dart_processing::DartStateResult& darts) {
    const auto& pictures = darts.averaged_frames;
    for (std::size_t i = 0; i < pictures.size() && i < backgrounds_.size() && i < darts.camera_results.size(); ++i) {
        const cv::Mat& p = pictures[i];
        // Only a camera that itself saw the board clear: one that still sees a change (a dart
        // left in, a hand still in view) keeps its picture rather than learn the change.
        if (darts.camera_results[i].detected_state != dart_processing::CLEAN) continue;
        if (p.empty() || p.size() != backgrounds_[i].size() || p.type() != backgrounds_[i].type()) continue;
        // Only the judged region is known to be clear: beside it the hand that took the darts
        // may still be in view.
        const bool region = i < darts_.board_regions.size() && darts_.board_regions[i].size() == p.size();
        if (region) {
            cv::Mat picture = backgrounds_[i].clone();
            p.copyTo(picture, darts_.board_regions[i]);
            backgrounds_[i] = picture;
        } else {
            backgrounds_[i] = p.clone();
        }
    }
}

DetectionEngine::Event DetectionEngine::formEvent(const dart_processing::DartStateResult& darts,
                                                  const std::vector<DartboardCalibration>& calibrations,
                                                  bool fuseOnBoard, const tip_fusion::FusionParams& fusion) {
    Event event;
    event.timestamp = nowMillis();
    if (darts.current_state == dart_processing::CLEAN) {
        event.score = "END";
        event.confidence = 1.0f;
        return event;
    }
    if (!fuseOnBoard) return voteOnScores(darts, calibrations, event);

    // Each oriented camera's tip, carried onto the board through its own map of the plane.
    std::vector<tip_fusion::CameraTip> tips(darts.camera_results.size());
    std::vector<tip_fusion::ToBoard> maps(darts.camera_results.size());
    for (std::size_t i = 0; i < darts.camera_results.size() && i < calibrations.size(); ++i) {
        const auto& camera = darts.camera_results[i];
        if (!camera.tip_found || !isOriented(calibrations[i])) continue;
        const board_geometry::BoardPlane plane(calibrations[i]);
        if (!plane.valid()) continue;
        tips[i].seen = true;
        tips[i].tip_px = camera.tip_position;
        tips[i].has_tail = camera.tail_found;
        tips[i].tail_px = camera.tail_position;
        tips[i].ends_known = fusion.trust_view_ends && camera.ends_by_view;
        tips[i].has_mask_end = camera.shadow_left;
        tips[i].mask_end_px = camera.mask_end_position;
        tips[i].span_mm = camera.span_mm;
        maps[i] = [plane](const cv::Point2f& px) { return plane.toBoard(px); };
    }
    // The first dart of a turn has the board to itself: nothing in it can hide the point.
    const bool alone = darts.current_state == dart_processing::DART_1;
    const tip_fusion::FusedTip fused = tip_fusion::fuseWithSecondLook(tips, maps, fusion, alone);
    const auto seeing = std::count_if(tips.begin(), tips.end(), [](const auto& t) { return t.seen; });
    // Cameras that saw the dart but meet nowhere (one lost the point in a crowd of darts, one
    // read a flight): the end nearest the others' lines, or where no camera has a line (and as
    // first built) the score most of them name.
    const bool metNowhere = seeing >= 2 && fused.cameras.size() < 2;
    if (!fused.found || (metNowhere && !fused.by_lines)) return voteOnScores(darts, calibrations, event);
    const std::size_t camera = static_cast<std::size_t>(fused.cameras.front());
    event.score = board_geometry::scoreAt(fused.board_mm);
    event.camera_index = static_cast<int>(camera);
    event.position = fused.camera_tip_px[camera];
    event.board_mm = fused.board_mm;
    for (const int i : fused.cameras) event.camera_tips.emplace_back(i, fused.camera_tip_px[static_cast<std::size_t>(i)]);
    // Two or more cameras meeting on one point is as sure as the old agreement on a score; one
    // camera alone as sure as before; one chosen among cameras that met nowhere less so.
    event.confidence = fused.cameras.size() >= 2 ? 0.95f : (metNowhere ? 0.6f : 0.78f);
    return event;
}

DetectionEngine::Event DetectionEngine::voteOnScores(const dart_processing::DartStateResult& darts,
                                                     const std::vector<DartboardCalibration>& calibrations,
                                                     Event event) {
    // Cameras per score, in increasing camera order; std::map orders the scores byte-wise.
    std::map<std::string, std::vector<std::size_t>> votes;
    for (std::size_t i = 0; i < darts.camera_results.size() && i < calibrations.size(); ++i) {
        const auto& camera = darts.camera_results[i];
        if (!camera.tip_found || !isOriented(calibrations[i])) continue;
        const std::string score = scoreAtPoint(camera.tip_position, calibrations[i]);
        if (score != "MISS") votes[score].push_back(i);
    }
    if (votes.empty()) {
        event.score = "MISS";
        event.confidence = 0.4f;
        return event;
    }
    auto best = votes.begin();
    for (auto it = votes.begin(); it != votes.end(); ++it) {
        if (it->second.size() > best->second.size()) best = it;
    }
    const std::size_t camera = best->second.front();
    event.score = best->first;
    event.camera_index = static_cast<int>(camera);
    event.position = darts.camera_results[camera].tip_position;
    event.confidence = best->second.size() >= 2 ? 0.95f : 0.78f;
    return event;
}

std::vector<dart_processing::CameraDetectionResult> DetectionEngine::lastReadings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_readings_;
}

rest_processing::RestVerdict DetectionEngine::lastRestVerdict() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_rest_;
}

cv::Mat DetectionEngine::drawOverlay(std::size_t cameraIndex, const cv::Mat& frame) const {
    std::optional<DartboardCalibration> calibration;
    {
        std::lock_guard<std::mutex> records(records_mutex_);
        if (calibrated_ && cameraIndex < calibrations_.size()) calibration = calibrations_[cameraIndex];
    }
    // Drawn on a copy of the record, so a calibration may replace it meanwhile.
    if (calibration && !frame.empty()) {
        return dartboard_visualization::drawCalibrationOverlay(frame, *calibration, true);
    }
    return frame.clone();
}

nlohmann::json DetectionEngine::calibrationInfo() const {
    std::lock_guard<std::mutex> records(records_mutex_);
    nlohmann::json cameras = nlohmann::json::array();
    for (const auto& c : calibrations_) {
        cameras.push_back({
            {"index", c.camera_index},
            {"valid", hasValidGeometry(c)},
            {"rings",
             {{"doubles", c.ellipses.hasValidDoubles},
              {"triples", c.ellipses.hasValidTriples},
              {"bulls", c.ellipses.hasValidBulls}}},
            {"wires", c.wires.isValid},
            {"oriented", isOriented(c)},
            {"orientation", orientation_processing::orientationSource(c.orientation)},
            {"position", positionName(c.orientation.cameraPosition)},
            {"bull", {{"x", c.bullCenter.x}, {"y", c.bullCenter.y}}},
            // Why the camera's picture gave no usable record, in words for the user; null when it did.
            {"reason", c.failure ? nlohmann::json(c.failure) : nlohmann::json()},
        });
    }
    return {{"ready", calibrated_}, {"cameras", cameras}};
}
