#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "dart_processing.h"
#include "geometry_calibration.h"
#include "hand_calibration.h"
#include "motion_processing.h"
#include "rest_processing.h"
#include "tip_fusion.h"

// Holds the three camera calibrations and empty-board pictures, runs the detection chain
// on each set of frames and scores dart tips against the calibrations.
class DetectionEngine {
public:
    // Result of a cycle that changed the board state.
    struct Event {
        std::string score;                     // notation, "END" for a cleared board, or "MISS"
        cv::Point2f position{-1.f, -1.f};      // tip in the chosen camera's frame
        float confidence = 0.f;                // 1.0, 0.95, 0.78 or 0.4
        int camera_index = -1;                 // camera whose tip was used
        int processing_time_ms = 0;            // time spent in process, waiting for the lock included
        std::int64_t timestamp = 0;            // wall clock, ms since the epoch
        // Where the cameras agree the point is, on the board (mm, centre at the bull, y towards
        // 20); absent for a cleared board and for the vote as written.
        std::optional<cv::Point2f> board_mm;
        // The tip (pixels) of each camera that took part, ascending camera order.
        std::vector<std::pair<int, cv::Point2f>> camera_tips;
    };

    // How the engine judges a throw.
    struct Params {
        dart_processing::DartParams darts;
        // Fuse the cameras' tips on the board plane and score the fused point; off, the score
        // most cameras name wins.
        bool fuse_on_board = true;
        tip_fusion::FusionParams fusion;
        // After a pull-out, the board at rest and clear becomes the empty-board picture, so the
        // next throw is not compared with a picture from before every change of light, exposure
        // or camera since the calibration (and the darts' holes and leftovers are no dart).
        bool refresh_after_clear = true;
        // A throw is also seen without shake: a new change on the board that holds still on two
        // cameras has the board judged. Off, only the cameras' shake on impact opens a throw.
        bool rest_trigger = true;
        rest_processing::RestParams rest;
        // A shake marks its throw for judging as soon as it starts, and the board is judged once
        // the rest watch sees it still, not only after the shake stage's own end (two frames under
        // its bar on the whole picture, which its coarse test reaches a frame or two later). A
        // large change still settling (a hand, a person) is left to the watch's own rule.
        bool judge_from_spike = true;
        // A shake's judgement begins with the still frames the cameras gave just before it: at
        // least the frame before the first still one (the step from it to the next was no
        // motion, so it shows the board at rest as well). Off, the still frames are gathered
        // from the judgement on.
        bool judge_still_run = true;
        // Still frames a shake's judgement is made on: the frame before the first still one and
        // that one are both at rest (the step between them is no more than a tremor), and a
        // third would only add to the average. 0: as many as any judgement.
        int shake_still_frames = 2;
        // Size the shake stage works at (see MotionParams::work_scale); 1 as the stage was written.
        double motion_work_scale = 0.25;
        // With the rest watch, still frames the board is judged on; motion among them starts the
        // gathering again, so three (0.2 s) suffice where the shake's ring-down needed six.
        int rest_still_frames = 3;
        // With the rest watch, an empty board at rest blends each camera's frame into its empty-board
        // picture every this many cycles (half and half: a time constant of about 4 s at 15 fps),
        // so the first throw is not compared with a picture from before the light drifted.
        int follow_empty_cycles = 30;
        // The least change that is a dart scales with each camera's board (see DartParams).
        bool board_relative_bar = true;
        // Only changes on and round each camera's board are judged (see DartParams::board_regions).
        bool board_region_only = true;

        // The rules without mends.
        static Params asWritten();
    };

    DetectionEngine(int width, int height);
    DetectionEngine(int width, int height, const Params& params);

    DetectionEngine(const DetectionEngine&) = delete;
    DetectionEngine& operator=(const DetectionEngine&) = delete;

    // Calibrates all three cameras from averaged, view-applied frames; on failure error holds
    // a Swedish message. A camera with hand points is calibrated from them. `pixelAspects` tells
    // how unevenly the capture stretched each camera's picture (geometry_calibration::pixelAspect;
    // missing entries count as square pixels).
    bool calibrate(const std::vector<cv::Mat>& frames, std::string& error,
                   const hand_calibration::CameraHandPoints& hand = {},
                   const std::vector<double>& pixelAspects = {});
    // Takes three records made elsewhere (a measuring tool's truth) as the calibration, with
    // the frames as the empty board; the same rules as calibrate apply to them.
    bool adoptCalibrations(std::vector<DartboardCalibration> records, const std::vector<cv::Mat>& frames,
                           std::string& error);
    void clearCalibration();
    bool calibrated() const;
    // A copy of the current records; empty while not calibrated.
    std::vector<DartboardCalibration> calibrations() const;

    // One detection cycle on the three newest frames; an event when the board state changed.
    std::optional<Event> process(const std::vector<cv::Mat>& frames);

    // Each camera's own reading at the last judgement of the board (for measuring tools).
    std::vector<dart_processing::CameraDetectionResult> lastReadings() const;
    // What the rest watch made of the last cycle's frames (for tracing a replay).
    rest_processing::RestVerdict lastRestVerdict() const;

    cv::Mat drawOverlay(std::size_t cameraIndex, const cv::Mat& frame) const;
    nlohmann::json calibrationInfo() const;

    static std::int64_t nowMillis();

    // The event for a changed board state: "END" for a cleared board; otherwise the score of the
    // board point where the oriented cameras' tips agree, or, with fuseOnBoard off, the score
    // that most oriented cameras name (processing_time_ms left 0).
    static Event formEvent(const dart_processing::DartStateResult& darts,
                           const std::vector<DartboardCalibration>& calibrations, bool fuseOnBoard = true,
                           const tip_fusion::FusionParams& fusion = tip_fusion::FusionParams());

    // Whether the point lies inside or on the ellipse inscribed in the rotated rectangle.
    // A zero-sized (absent) ellipse contains nothing.
    static bool isPointInEllipse(const cv::Point2f& point, const cv::RotatedRect& ellipse);

    // Score text ("BULL", "OUTER", "MISS", or S/D/T and the sector) for a tip at this pixel
    // of the camera the calibration belongs to.
    static std::string scoreAtPoint(const cv::Point2f& point, const DartboardCalibration& calibration);

private:
    // Cycles in a row that may be left out for repeated frames (two seconds at 15 fps); cameras
    // frozen longer are processed as they are.
    static constexpr int kMaxRepeatedCycles = 30;
    // Whether every frame is byte for byte the one of the last cycle, told by every 16th row:
    // a frame seen again is equal in all of them, while a new one differs in most rows by the
    // sensor's noise alone. Keeps this cycle's rows for the next.
    bool repeatsPreviousFrame(const std::vector<cv::Mat>& frames);
    // Each colour frame in grey at half size, 2 x 2 pixels averaged (empty for any other).
    static std::vector<cv::Mat> greyHalfSize(const std::vector<cv::Mat>& frames);
    static constexpr int kRowStep = 16;

    // The averaged pictures of a cleared board become the empty-board pictures of the cameras
    // that saw it clear.
    void refreshBackgroundsLocked(const dart_processing::DartStateResult& darts);
    // Drops the calibration before a new one; false (error set) unless there are three frames.
    bool restartCalibrationLocked(const std::vector<cv::Mat>& frames, std::string& error);
    // The records' checks and, when they pass, the frames as empty boards.
    bool acceptLocked(std::vector<DartboardCalibration> found, const std::vector<cv::Mat>& frames,
                      std::string& error);
    // Starts the judgement's gathering with the kept frames of the still run that ends now.
    void gatherStillRunLocked();
    // The dart stage's knobs for the judgement being gathered (a shake's needs fewer frames).
    const dart_processing::DartParams& judgingParamsLocked() const;
    // Keeps a copy of this cycle's frames while the watch sees a change, the last few only.
    void keepRecentLocked(const std::vector<cv::Mat>& frames, const rest_processing::RestVerdict& rest);
    // Counts quiet cycles of an empty board and blends the frames into the empty-board pictures
    // when enough came in a row.
    void followEmptyBoardLocked(const std::vector<cv::Mat>& frames, bool quiet);
    // The rest watch starts afresh on the boards of the present calibrations.
    void restartRestWatchLocked();

    // The score most cameras name, as first written.
    static Event voteOnScores(const dart_processing::DartStateResult& darts,
                              const std::vector<DartboardCalibration>& calibrations, Event event);

    int width_;
    int height_;
    const Params params_;
    dart_processing::DartParams darts_;  // the dart stage's knobs as this engine runs it
    // Guards every field below and serialises all detection work, including the module
    // state of the motion and dart-state stages.
    mutable std::mutex mutex_;
    // Also guards calibrated_ and calibrations_, which are written with both locks held: the
    // readers that only show them (state, snapshots) take this one alone, so they never wait
    // for a calibration or a detection cycle that holds mutex_.
    mutable std::mutex records_mutex_;
    bool calibrated_ = false;
    std::vector<DartboardCalibration> calibrations_;
    std::vector<cv::Mat> backgrounds_;
    int repeated_cycles_ = 0;  // cycles left out in a row for repeated frames
    struct RecentFrames {
        std::vector<cv::Mat> frames;  // deep copies
        bool reached_still = false;   // no motion from the frames before them to these
    };
    std::deque<RecentFrames> recent_;           // oldest first, kept while the rest watch sees a change
    bool shake_gathering_ = false;              // the frames being gathered follow a shake
    dart_processing::DartParams shake_darts_;  // darts_ with a shake's count of still frames, set as it starts
    std::vector<cv::Mat> seen_rows_;  // every kRowStep-th row of each frame of the last cycle
    std::vector<int> seen_types_;     // and each frame's type
    rest_processing::RestWatch rest_watch_;
    rest_processing::RestVerdict last_rest_;
    std::vector<dart_processing::CameraDetectionResult> last_readings_;
    // Judgements in a row that left the count as it was while the rest watch saw a change.
    static constexpr int kUnexplainedJudgements = 3;
    int unexplained_judgements_ = 0;
    int quiet_cycles_ = 0;  // cycles in a row with an empty board quiet in the rest watch
    // Whether the board was judged since the motion stage's present shake began: the rest watch
    // judged that throw already, so the end of the shake is not a second one.
    bool judged_since_spike_ = false;
    bool shake_pending_ = false;  // the shake ended unjudged; judge when the board rests
    motion_processing::DartEventState motion_state_ = motion_processing::IDLE;
};
