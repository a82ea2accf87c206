// scene_replay SCENE_DIR... [--as-written] [--shake-only] [--quiet] [--pictures DIR] [--true-calibration] [--every N]
//
// Each scene directory holds cam_1.mp4, cam_2.mp4, cam_3.mp4 and truth.json (the simulator's and
// the independent renderer's layout). The engine is calibrated on the empty board at the start
// and then sees every frame in turn, as the service would at 15 fps, but without waiting for the
// clock. Prints one line per throw and pull-out and a summary per scene and in total.
// --true-calibration takes the simulator's truth for the calibration, where the truth has it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "board_geometry.h"
#include "detection_engine.h"
#include "legacy_detection.h"
#include "motion_processing.h"

namespace {

// Replays recorded scenes through the detection engine and scores what it reports against each
// scene's truth. main turns switches and environment settings into one Params and the three
// globals, then hands each directory to playScene, which lines up the clips, calibrates, feeds the
// frames and stores the events as Detection values. Matching against the truth starts after the
// last frame, so each Detection carries what the engine knew at its moment. Time comes from a
// frame counter behind a replaced clock, which must be in place before frames are processed. The
// counts and errors of the scenes add up in Totals, which main prints last.
struct Totals {
    // A scene is counted once its clips are open, but its throws are added after matching. A scene
    // whose calibration fails therefore raises scenes and leaves throws, and so the percentage of
    // correct ones, untouched.
    int scenes = 0, calibrated = 0, throws = 0, detected = 0, correct = 0, falses = 0, removals = 0, ends = 0;
    std::vector<double> lags;
    std::vector<double> tipErrorsMm;
    // Each fused camera's tip against the truth along its own axis (px, + towards the flight:
    // the point read short) and across it.
    std::vector<double> alongPx, acrossPx;
};

// A snapshot of one event. The readings are copied because the engine replaces them as later
// frames come, while the matching reads them after the whole clip has run. Both picture lists hold
// three entries when pictureDir is set and are empty otherwise, so code that indexes them must
// test pictureDir first.
struct Detection {
    // Scene seconds of the frame set that gave the event, on the same scale as the truth's event
    // times.
    double t = 0;
    DetectionEngine::Event event;
    std::vector<dart_processing::CameraDetectionResult> readings;
    std::vector<cv::Mat> frames;  // kept only when pictures are asked for: the overlay
    std::vector<cv::Mat> raw;     // and the camera's own picture, for the close look
};

std::string pictureDir;
bool trueCalibration = false;
int every = 1;  // process every n-th frame set, as a service that falls behind the cameras does

// RotatedRect takes full axis lengths and degrees, and the numbers pass through unchanged, so
// size_px must hold whole axes, not half axes.
cv::RotatedRect ellipseOf(const nlohmann::json& e) {
    return cv::RotatedRect(cv::Point2f(e["centre_px"][0].get<float>(), e["centre_px"][1].get<float>()),
                           cv::Size2f(e["size_px"][0].get<float>(), e["size_px"][1].get<float>()),
                           e["angle_deg"].get<float>());
}

// The record a flawless calibration would give, from the simulator's truth (ring ellipses, the
// wires' ends on the double ring): detection measured apart from the calibration's own errors.
DartboardCalibration recordFromTruth(const nlohmann::json& camera) {
    // Works in the truth's own pixels; playScene scales the finished record when the camera's
    // picture is stretched. The keys are read without a test, so the camera entry must carry
    // bull_px, the six ring ellipses and twenty wires with two ends each.
    DartboardCalibration c;
    c.camera_index = camera["index"].get<int>();
    const cv::Point2f bull(camera["bull_px"][0].get<float>(), camera["bull_px"][1].get<float>());
    // The record keeps whole pixels, while the wire angles below are taken round the unrounded
    // centre, so the rounding cannot change the wires' order.
    c.bullCenter = {static_cast<int>(std::lround(bull.x)), static_cast<int>(std::lround(bull.y))};
    const auto& r = camera["ring_ellipses"];
    auto& e = c.ellipses;
    e.innerBullEllipse = ellipseOf(r["bull"]);
    e.outerBullEllipse = ellipseOf(r["outer_bull"]);
    e.innerTripleEllipse = ellipseOf(r["treble_inner"]);
    e.outerTripleEllipse = ellipseOf(r["treble_outer"]);
    e.innerDoubleEllipse = ellipseOf(r["double_inner"]);
    e.outerDoubleEllipse = ellipseOf(r["double_outer"]);
    e.hasValidDoubles = e.hasValidTriples = e.hasValidBulls = e.hasDetectedEllipses = true;
    // Wire w runs at clock angle 9 + 18 w degrees; the record holds them in increasing image angle.
    auto angleOf = [&](const cv::Point2f& p) { return std::atan2(p.y - bull.y, p.x - bull.x); };
    // The angle comes first in the pair so that sorting goes by it; the wire number travels along
    // to tell afterwards which wire landed at which place. With y pointing down, atan2 grows
    // clockwise on the picture and starts at its left side, so wire 0 may land at any place.
    std::vector<std::pair<float, int>> order;
    std::vector<cv::Point2f> ends;
    for (int w = 0; w < 20; ++w) {
        const auto& end = camera["wire_px"][w][1];
        ends.emplace_back(end[0].get<float>(), end[1].get<float>());
        order.push_back({angleOf(ends.back()), w});
    }
    std::sort(order.begin(), order.end());
    // k is a place in the sorted order, not a wire number. If wire 19 lands at place 14 and wire 0
    // at 15, the index becomes 14. The remainder closes the circle: with wire 19 at place 19 and
    // wire 0 at place 0, the index is 19.
    for (int k = 0; k < 20; ++k) {
        c.wires.wireEndpoints[k] = ends[order[k].second];
        // Segment 20 lies between wire 19 (351 degrees) and wire 0 (9 degrees).
        if (order[k].second == 19 && order[(k + 1) % 20].second == 0) c.orientation.wedge20WireIndex = k;
        // The same pair met in the opposite order, as in a mirrored view. In both cases the stored
        // place is the wire that comes first by growing angle, so segment 20 spans places k and k
        // + 1.
        if (order[k].second == 0 && order[(k + 1) % 20].second == 19) c.orientation.wedge20WireIndex = k;
    }
    c.wires.isValid = true;
    c.orientation.isStarCamera = true;
    return c;
}

// Takes a copy, so sorting leaves the caller's list in its order. With an even count it gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives NAN, which the summary
// prints as such.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: 25 values at p = 0.1 give ceil(2.5) - 1 = 2, the third
    // smallest. p must be above 0, since a rank of zero would wrap round in the unsigned
    // subtraction and end up at the largest value.
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * v.size())) - 1);
    return v[k];
}

// Returns false when the truth or a clip cannot be opened, when a clip ends during calibration, or
// when calibration fails. The order is fixed: the clips are aligned before the first set is read,
// and the engine is calibrated before it judges any frame.
bool playScene(const std::string& dir, const DetectionEngine::Params& params, bool quiet, Totals& totals) {
    std::ifstream in(dir + "/truth.json");
    if (!in) {
        std::cerr << dir << ": ingen truth.json\n";
        return false;
    }
    nlohmann::json truth = nlohmann::json::parse(in);
    // Used for the lead-in, the replaced clock and the detection times alike, so a wrong rate
    // would shift all three against the truth.
    const double fps = truth.value("fps", 15.0);
    std::vector<cv::VideoCapture> videos(3);
    for (int c = 0; c < 3; ++c) {
        if (!videos[c].open(dir + "/cam_" + std::to_string(c + 1) + ".mp4")) {
            std::cerr << dir << ": kan inte öppna cam_" << c + 1 << ".mp4\n";
            return false;
        }
        // The files start at different moments; skip each one's lead-in so all three show scene time 0.
        const double lead = truth["lead_in_s"].is_array() ? truth["lead_in_s"][c].get<double>() : 0.0;
        cv::Mat skip;
        // The lead-in is rounded to whole frames: 0.4 s at 15 fps skips 6. Where the truth has no
        // lead_in_s, indexing the non-const json yields null, which is no array, so nothing is
        // skipped.
        for (int k = 0; k < static_cast<int>(std::lround(lead * fps)); ++k) videos[c].read(skip);
    }
    // A camera of another size (a 640 x 480 webcam) is stretched to the frame as the capture
    // stretches it; its truth in pixels is stretched alike, and the calibration is told its shape.
    std::array<cv::Point2d, 3> stretch;
    std::vector<double> pixelAspects(3, 1.0);
    for (int c = 0; c < 3; ++c) {
        const cv::Size source(static_cast<int>(videos[c].get(cv::CAP_PROP_FRAME_WIDTH)),
                              static_cast<int>(videos[c].get(cv::CAP_PROP_FRAME_HEIGHT)));
        // A 640 x 480 source gives (2, 1.5) and thus a pixel aspect of 1.33 below. A clip that
        // reports no size is taken as already 1280 x 720.
        stretch[c] = source.area() > 0 ? cv::Point2d(1280.0 / source.width, 720.0 / source.height) : cv::Point2d(1, 1);
        pixelAspects[c] = stretch[c].x / stretch[c].y;
    }
    for (auto& ev : truth["events"]) {
        if (!ev.contains("tip_px")) continue;
        for (int c = 0; c < 3 && c < static_cast<int>(ev["tip_px"].size()); ++c) {
            // A reference into the truth itself: the points are rewritten once here, so the error
            // figures, the dump and the pictures further down all read them in 1280 x 720 pixels.
            auto& px = ev["tip_px"][c];
            // Scaling goes about pixel centres, as cv::resize does it, hence the half pixel added
            // and taken off: x = 100 at stretch 2 becomes 200.5, not 200. At stretch 1 the point
            // stays where it was.
            px = {(px[0].get<double>() + 0.5) * stretch[c].x - 0.5, (px[1].get<double>() + 0.5) * stretch[c].y - 0.5};
        }
    }
    // Gives three frames of one moment, or false as soon as one clip ends, so a scene lasts as
    // long as its shortest clip. The resize keeps the frames at the size given to the engine and
    // used for the stretched truth points.
    auto readSet = [&](std::vector<cv::Mat>& frames) {
        frames.assign(3, cv::Mat());
        for (int c = 0; c < 3; ++c) {
            if (!videos[c].read(frames[c]) || frames[c].empty()) return false;
            if (frames[c].size() != cv::Size(1280, 720)) cv::resize(frames[c], frames[c], cv::Size(1280, 720));
        }
        return true;
    };

    ++totals.scenes;
    // Some of the detection state lives in namespace variables rather than in the engine, such as
    // motion_processing::current_state traced below. A new engine alone would therefore not keep
    // one scene's state out of the next.
    legacy_detection::resetAll();
    DetectionEngine engine(1280, 720, params);
    std::int64_t frameIndex = 0;
    // Captures frameIndex by reference, so advancing the counter is what moves time: index 30 at
    // 15 fps reads as 2,000,000 microseconds. Durations inside the detection then follow the clip,
    // however fast or slow the replay runs.
    motion_processing::setClock([&] {
        return motion_processing::Clock::time_point(
            std::chrono::microseconds(static_cast<std::int64_t>(frameIndex * 1e6 / fps)));
    });

    // Calibrate on 24 averaged frames of the empty board, as the service does.
    std::vector<cv::Mat> frames;
    std::vector<cv::Mat> sums(3);
    const int calibrationFrames = 24;
    // The counter runs through the calibration too, which keeps it equal to the clip's position:
    // at 15 fps the first judged set is number 24, at 1.6 s.
    for (int k = 0; k < calibrationFrames; ++k, ++frameIndex) {
        if (!readSet(frames)) return false;
        for (int c = 0; c < 3; ++c) {
            // Float sums, because 24 frames of value 255 add up to 6120, far beyond what 8 bits
            // hold. The division by 24 comes in the conversion back.
            if (sums[c].empty()) sums[c] = cv::Mat::zeros(frames[c].size(), CV_32FC3);
            cv::accumulate(frames[c], sums[c]);
        }
    }
    std::vector<cv::Mat> averaged(3);
    for (int c = 0; c < 3; ++c) sums[c].convertTo(averaged[c], CV_8UC3, 1.0 / calibrationFrames);
    std::string error;
    bool calibrated = false;
    // Falls back to the engine's own calibration without a message when the truth lacks three
    // cameras or the first one has no wires. A run over mixed scenes can thus hold both kinds.
    if (trueCalibration && truth.contains("cameras") && truth["cameras"].size() == 3 &&
        truth["cameras"][0].contains("wire_px")) {
        std::vector<DartboardCalibration> records;
        for (int c = 0; c < 3; ++c) {
            const DartboardCalibration record = recordFromTruth(truth["cameras"][c]);
            // The exact comparison works because 1280 / 1280 and 720 / 720 are exactly 1. A
            // stretched camera's record must be scaled like its frames, or rings and wires would
            // lie beside the picture.
            records.push_back(stretch[c] == cv::Point2d(1, 1) ? record
                                                              : geometry_calibration::scaledRecord(
                                                                    record, stretch[c].x, stretch[c].y, cv::Size(1280, 720)));
        }
        // The averaged pictures go along even though the geometry is given. No pixel aspect is
        // passed, as the records have already been stretched.
        calibrated = engine.adoptCalibrations(records, averaged, error);
    } else {
        calibrated = engine.calibrate(averaged, error, {}, pixelAspects);
    }
    // REPLAY_STILLS=DIR keeps the averaged empty-board pictures the calibration took, to measure
    // them apart (they are video frames, unlike calib_measure's rendered stills).
    if (const char* stills = std::getenv("REPLAY_STILLS")) {
        // Without a slash, find_last_of returns npos, and adding 1 wraps to 0, so a bare directory
        // name is kept whole. The pictures are written before the result is tested, so a failed
        // calibration leaves its stills too. They number cameras from 0: _cam0 comes from
        // cam_1.mp4.
        const std::string name = dir.substr(dir.find_last_of('/') + 1);
        for (int c = 0; c < 3; ++c) {
            cv::imwrite(std::string(stills) + "/" + name + "_cam" + std::to_string(c) + ".png", averaged[c]);
        }
    }
    if (!calibrated) {
        std::cout << dir << ": kalibreringen misslyckades: " << error << "\n";
        const nlohmann::json info = engine.calibrationInfo();
        for (std::size_t c = 0; c < info["cameras"].size(); ++c) {
            const auto& reason = info["cameras"][c]["reason"];
            if (reason.is_string()) std::cout << "    kamera " << c + 1 << ": " << reason.get<std::string>() << "\n";
        }
        motion_processing::setClock(nullptr);
        return false;
    }
    ++totals.calibrated;

    // REPLAY_TRACE=FROM:TO prints every judgement between those scene seconds, counted or not.
    double traceFrom = 1e9, traceTo = -1.0;
    // The starting values make an empty window (from 1e9 to -1), so nothing is traced unless both
    // numbers are read. "20:25" traces those five seconds; "20" alone sets the start but leaves
    // the end at -1.
    if (const char* trace = std::getenv("REPLAY_TRACE")) std::sscanf(trace, "%lf:%lf", &traceFrom, &traceTo);
    std::vector<dart_processing::CameraDetectionResult> lastTraced;
    std::vector<Detection> detections;
    while (readSet(frames)) {
        const double t = static_cast<double>(frameIndex) / fps;
        ++frameIndex;
        // The counter has already moved on, so the clock keeps true time across skipped sets. With
        // --every 3 the sets 24, 27, 30 are processed; those between are read and dropped.
        if ((frameIndex - 1) % every != 0) continue;
        auto event = engine.process(frames);
        if (t >= traceFrom && t <= traceTo) {
            const auto readings = engine.lastReadings();
            // Prints a judgement once instead of on each frame for which the engine still returns
            // it. The sizes are compared first because std::equal walks lastTraced for as many
            // entries as readings has.
            const bool fresh = readings.size() != lastTraced.size() ||
                               std::equal(readings.begin(), readings.end(), lastTraced.begin(),
                                          [](const auto& a, const auto& b) {
                                              return a.total_changed_pixels == b.total_changed_pixels &&
                                                     a.tip_position == b.tip_position;
                                          }) == false;
            if (fresh && !readings.empty()) {
                std::printf("  trace %.2f s judged%s:", t, event ? (" -> " + event->score).c_str() : "");
                for (const auto& r : readings) {
                    std::printf(" [%s %d px %.2f%% tip %s (%.0f, %.0f)]", dart_processing::getDartBoardStateName(r.detected_state).c_str(),
                                r.total_changed_pixels, r.change_ratio, r.tip_found ? "yes" : "no", r.tip_position.x,
                                r.tip_position.y);
                }
                std::printf("\n");
            }
            lastTraced = readings;
            // Sits inside the trace window, so it needs REPLAY_TRACE as well. It prints for each
            // processed set there, whether or not the readings are new.
            if (std::getenv("REPLAY_TRACE_REST")) {
                const auto rest = engine.lastRestVerdict();
                // Indexed by the state's own number, so the words must stay in the order of the
                // motion states; a state added there needs its word here.
                static const char* const kShake[] = {"idle", "spike", "stabilizing", "end", "cooldown"};
                std::printf("  rest %.2f s shake %s%s%s%s%s:", t, kShake[motion_processing::current_state],
                            dart_processing::collecting_frames ? " collecting" : "", rest.moving ? " moving" : "",
                            rest.settled_change ? " settled" : "", rest.quiet ? " quiet" : "");
                for (std::size_t c = 0; c < rest.change_share.size(); ++c) {
                    std::printf(" [%.3f%% %s still %d]", 100.0 * rest.change_share[c], rest.on_board[c] ? "board" : "-",
                                rest.still_frames[c]);
                }
                std::printf("\n");
            }
        }
        if (event) {
            // Readings and overlay are taken before the next process call, while they still belong
            // to this event.
            Detection d{t, *event, engine.lastReadings(), {}, {}};
            if (!pictureDir.empty()) {
                for (int c = 0; c < 3; ++c) {
                    d.frames.push_back(engine.drawOverlay(c, frames[c]));
                    d.raw.push_back(frames[c].clone());
                }
            }
            detections.push_back(std::move(d));
        }
    }
    motion_processing::setClock(nullptr);

    // Match: a throw takes the first scored detection after it and before the next event.
    const auto& events = truth["events"];
    // One mark per detection, so that none can answer for two events. Those still unmarked at the
    // end are counted as false.
    std::vector<bool> used(detections.size(), false);
    int sceneThrows = 0, sceneCorrect = 0, sceneDetected = 0;
    for (std::size_t e = 0; e < events.size(); ++e) {
        const auto& ev = events[e];
        const double t0 = ev["t"].get<double>();
        const double t1 = e + 1 < events.size() ? events[e + 1]["t"].get<double>() : 1e9;
        const bool isThrow = ev["type"] == "throw";
        std::optional<std::size_t> match;
        for (std::size_t d = 0; d < detections.size(); ++d) {
            // A throw at 10 s followed by an event at 14 s takes detections from 10 up to but not
            // including 14. A pull-out may be answered up to 3 s into the next event: at 20 s with
            // the next event at 25 s, an END at 27 s still counts. After the last event the window
            // is open.
            if (used[d] || detections[d].t < t0 || detections[d].t >= t1 + (isThrow ? 0.0 : 3.0)) continue;
            // Skips the wrong kind: an END for a throw, a score for a pull-out. Detections are
            // stored in time order, so the first one that passes is the earliest. The score itself
            // is not compared here, so a wrong score still counts as detected.
            if ((detections[d].event.score == "END") != !isThrow) continue;
            match = d;
            break;
        }
        if (match) used[*match] = true;
        if (isThrow) {
            ++sceneThrows;
            const std::string want = ev["score"].get<std::string>();
            std::string got = "-";
            // Both stay NAN for a missed throw and print that way. The lists in Totals get values
            // from matched throws alone, so misses do not distort the medians.
            double lag = NAN, mmError = NAN;
            std::string tips;
            if (match) {
                const auto& det = detections[*match];
                got = det.event.score;
                lag = det.t - t0;
                totals.lags.push_back(lag);
                ++sceneDetected;
                if (got == want) ++sceneCorrect;
                // An event may come without a point on the board. It then counts as detected, and
                // as correct if the score agrees, but adds no millimetre error.
                if (det.event.board_mm) {
                    const cv::Point2f p = *det.event.board_mm;
                    mmError = std::hypot(p.x - ev["tip_mm"][0].get<double>(), p.y - ev["tip_mm"][1].get<double>());
                    totals.tipErrorsMm.push_back(mmError);
                }
                // Each camera's own tip against the truth; * marks the cameras the fused point used.
                for (std::size_t camera = 0; camera < det.readings.size() && camera < 3; ++camera) {
                    const auto& reading = det.readings[camera];
                    const auto& truthPx = ev["tip_px"][camera];
                    // Hides the outer list of the same name within this loop: here it tells
                    // whether the fused point used this camera.
                    bool used = false;
                    for (const auto& tip : det.event.camera_tips) used = used || tip.first == static_cast<int>(camera);
                    char text[64];
                    if (reading.tip_found && reading.tail_found && used) {
                        const cv::Point2d axis = reading.tail_position - reading.tip_position;
                        const double n = std::hypot(axis.x, axis.y);
                        const cv::Point2d err(truthPx[0].get<double>() - reading.tip_position.x,
                                              truthPx[1].get<double>() - reading.tip_position.y);
                        // Splits the error by the dart's direction in the picture, which needs two
                        // distinct ends. Tip (100, 100), tail (100, 60) and truth (103, 105) give
                        // axis (0, -40) and error (3, 5): along is +5, so the point was read 5 px
                        // short, and across is -3.
                        if (n > 0) {
                            totals.alongPx.push_back(-err.dot(axis) / n);
                            totals.acrossPx.push_back((err.x * axis.y - err.y * axis.x) / n);
                        }
                    }
                    if (reading.tip_found) {
                        // Cameras count from 0 here: " c1*:4px" is the second camera, used in the
                        // fused point and 4 px from the truth. A camera without a tip shows as "
                        // c1:-".
                        std::snprintf(text, sizeof(text), " c%zu%s:%.0fpx", camera, used ? "*" : "",
                                      std::hypot(reading.tip_position.x - truthPx[0].get<double>(),
                                                 reading.tip_position.y - truthPx[1].get<double>()));
                    } else {
                        std::snprintf(text, sizeof(text), " c%zu:-", camera);
                    }
                    tips += text;
                }
            }
            // REPLAY_DUMP=FILE: one JSON line per detected throw with each camera's ends on the
            // board, so other ways of fusing them can be tried on recorded readings.
            if (match && std::getenv("REPLAY_DUMP")) {
                const auto& det = detections[*match];
                const auto records = engine.calibrations();
                int before = 0;  // darts already in the board
                // Walks back from the event before this one to the nearest pull-out. The test
                // comes before the decrement, so the unsigned index stops at 0 and the first event
                // enters no round. After a pull-out and two throws, the third throw gets before =
                // 2.
                for (std::size_t k = e; k-- > 0;) {
                    if (events[k]["type"] != "throw") break;
                    ++before;
                }
                nlohmann::json line = {{"scene", dir}, {"t", t0}, {"want", want}, {"got", got},
                                       {"truth", ev["tip_mm"]}, {"before", before}};
                if (det.event.board_mm) line["fused"] = {det.event.board_mm->x, det.event.board_mm->y};
                nlohmann::json cams = nlohmann::json::array();
                for (std::size_t c = 0; c < det.readings.size() && c < records.size(); ++c) {
                    const board_geometry::BoardPlane plane(records[c]);
                    const auto& r = det.readings[c];
                    // A camera without a tip or a valid plane still gets an entry holding just
                    // seen = false, so the place in the array remains the camera's number.
                    nlohmann::json cam = {{"seen", r.tip_found && plane.valid()}};
                    if (r.tip_found && plane.valid()) {
                        const cv::Point2f tip = plane.toBoard(r.tip_position);
                        cam["tip"] = {tip.x, tip.y};
                        cam["by_view"] = r.ends_by_view;
                        cam["span_mm"] = r.span_mm;
                        const auto& truthPx = ev["tip_px"][c];
                        // Tells two errors apart: the distance from here to the truth in
                        // millimetres is the calibration's share, and the distance from here to
                        // the camera's tip is the reading's.
                        const cv::Point2f seen =
                            plane.toBoard(cv::Point2f(truthPx[0].get<float>(), truthPx[1].get<float>()));
                        cam["truth_here"] = {seen.x, seen.y};  // the true tip through this camera's map
                        cam["truth_px"] = truthPx;
                        if (r.tail_found) {
                            const cv::Point2f tail = plane.toBoard(r.tail_position);
                            cam["tail"] = {tail.x, tail.y};
                            // Millimetres per pixel at the tip, along the dart's picture and across it.
                            cv::Point2f along = r.tip_position - r.tail_position;
                            // The lower bound avoids a division by zero when tip and tail fall on
                            // the same point.
                            along /= std::max(1e-3f, std::hypot(along.x, along.y));
                            const cv::Point2f across(-along.y, along.x);
                            // Moves one pixel from the tip and measures how far the mapped point
                            // goes on the board. The scale is local and differs by direction when
                            // the board is seen at a slant, hence the two values.
                            const auto step = [&](const cv::Point2f& d) {
                                const cv::Point2f q = plane.toBoard(r.tip_position + d);
                                return std::hypot(q.x - tip.x, q.y - tip.y);
                            };
                            cam["mm_per_px"] = {step(along), step(across)};
                        }
                        // Pixels of the reading and of the true dart's axis (its point, and 100 mm up
                        // the axis through this camera's board view), to tell a line's error apart.
                        cam["tip_px"] = {r.tip_position.x, r.tip_position.y};
                        if (r.tail_found) cam["tail_px"] = {r.tail_position.x, r.tail_position.y};
                        for (const auto& th : truth["throws"]) {
                            // Throws are paired with events by time, with a tolerance for
                            // rounding. Without a matching entry that has a tilt, axis_px is left
                            // out of the line.
                            if (std::abs(th["time_s"].get<double>() - t0) > 1e-6 || !th.contains("tilt_deg")) continue;
                            const double tilt = th["tilt_deg"].get<double>() * CV_PI / 180.0;
                            const double dir = th["tilt_dir_deg"].get<double>() * CV_PI / 180.0;
                            const board_geometry::BoardCamera bc = board_geometry::estimateCamera(
                                plane, cv::Size(truth["width"].get<int>(), truth["height"].get<int>()));
                            if (!bc.valid) break;
                            // The tilt is counted from the board's normal and tilt_dir turns it
                            // within the board. At tilt 0 the point lies 100 mm straight out from
                            // the tip; at tilt 30 and direction 0 it lies 50 mm along x and 86.6
                            // mm out. The final 1 makes it homogeneous for the projection.
                            const cv::Vec4d up(ev["tip_mm"][0].get<double>() + 100.0 * std::sin(tilt) * std::cos(dir),
                                               ev["tip_mm"][1].get<double>() + 100.0 * std::sin(tilt) * std::sin(dir),
                                               100.0 * std::cos(tilt), 1.0);
                            const cv::Vec3d q = bc.projection * up;
                            // The projection gives homogeneous pixels; dividing by the third value
                            // makes them picture coordinates.
                            cam["axis_px"] = {q[0] / q[2], q[1] / q[2]};
                            break;
                        }
                        if (r.shadow_left) {
                            const cv::Point2f end = plane.toBoard(r.mask_end_position);
                            cam["mask_end"] = {end.x, end.y};
                        }
                    }
                    cams.push_back(cam);
                }
                line["cameras"] = cams;
                // Opened for appending and closed again within the statement, so the lines of
                // several scenes gather in one file and those written survive a later stop. Lines
                // from an earlier run stay in the file too.
                std::ofstream(std::getenv("REPLAY_DUMP"), std::ios::app) << line.dump() << "\n";
            }
            if (match && !pictureDir.empty()) {
                const auto& det = detections[*match];
                for (int c = 0; c < 3; ++c) {
                    // Marks are drawn on copies. det.raw must stay bare, because the enlarged line
                    // picture below is cut from it.
                    cv::Mat picture = det.frames[c].clone();
                    cv::Mat plain = det.raw[c].clone();
                    const auto& truthPx = ev["tip_px"][c];
                    for (cv::Mat* p : {&picture, &plain}) {
                        // Truth green, the camera's tip red when fused and blue when not, its tail yellow.
                        cv::circle(*p, cv::Point2f(truthPx[0].get<float>(), truthPx[1].get<float>()), 6,
                                   cv::Scalar(0, 255, 0), 1);
                        if (c < static_cast<int>(det.readings.size()) && det.readings[c].tip_found) {
                            bool used = false;
                            for (const auto& tip : det.event.camera_tips) used = used || tip.first == c;
                            cv::drawMarker(*p, det.readings[c].tip_position,
                                           used ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 0, 0), cv::MARKER_CROSS, 10, 1);
                            if (det.readings[c].tail_found) {
                                cv::circle(*p, det.readings[c].tail_position, 5, cv::Scalar(0, 255, 255), 1);
                            }
                        }
                    }
                    // A close look at the truth: 240 px square, twice enlarged.
                    const cv::Rect around(cv::Point(static_cast<int>(truthPx[0].get<double>()) - 120,
                                                    static_cast<int>(truthPx[1].get<double>()) - 120),
                                          cv::Size(240, 240));
                    // Cut to the picture, since taking a region that reaches outside a Mat throws.
                    // A truth point far outside leaves an empty region and no close-up.
                    const cv::Rect inside = around & cv::Rect(0, 0, picture.cols, picture.rows);
                    if (!inside.empty()) {
                        cv::Mat close;
                        cv::resize(plain(inside), close, cv::Size(), 2, 2, cv::INTER_NEAREST);
                        char closeName[256];
                        // The time is padded to five characters so that names sort by time: 7.2 s
                        // becomes t007.2. Cameras are numbered from 0 here as well.
                        std::snprintf(closeName, sizeof(closeName), "%s/%s_t%05.1f_c%d_close.png", pictureDir.c_str(),
                                      dir.substr(dir.find_last_of('/') + 1).c_str(), t0, c);
                        cv::imwrite(closeName, close);
                    }
                    // The lines: the true dart's axis green, the camera's line (tip to tail) red, on the
                    // bare picture round the truth, four times enlarged.
                    if (c < static_cast<int>(det.readings.size()) && det.readings[c].tip_found &&
                        det.readings[c].tail_found && c < static_cast<int>(engine.calibrations().size())) {
                        const auto& r = det.readings[c];
                        const cv::Point2d truthAt(truthPx[0].get<double>(), truthPx[1].get<double>());
                        // Starts at the truth point and stays there when no throw matches or the
                        // camera estimate is not valid. longLine then sees zero length and draws
                        // no green axis, instead of one in a made-up direction.
                        cv::Point2d axisAt = truthAt;
                        const board_geometry::BoardPlane plane(engine.calibrations()[c]);
                        for (const auto& th : truth["throws"]) {
                            if (std::abs(th["time_s"].get<double>() - t0) > 1e-6 || !th.contains("tilt_deg")) continue;
                            const double tilt = th["tilt_deg"].get<double>() * CV_PI / 180.0;
                            const double dir = th["tilt_dir_deg"].get<double>() * CV_PI / 180.0;
                            const board_geometry::BoardCamera bc = board_geometry::estimateCamera(plane, plain.size());
                            if (!bc.valid) break;
                            const cv::Vec3d q = bc.projection * cv::Vec4d(ev["tip_mm"][0].get<double>() + 100.0 * std::sin(tilt) * std::cos(dir),
                                                                          ev["tip_mm"][1].get<double>() + 100.0 * std::sin(tilt) * std::sin(dir),
                                                                          100.0 * std::cos(tilt), 1.0);
                            axisAt = cv::Point2d(q[0] / q[2], q[1] / q[2]);
                        }
                        // 160 px round the truth become 640 px in the saved picture, less where
                        // the box is cut at the picture's edge.
                        constexpr int kScale = 4, kHalf = 80;
                        const cv::Rect box(cv::Point(static_cast<int>(truthAt.x) - kHalf, static_cast<int>(truthAt.y) - kHalf),
                                           cv::Size(2 * kHalf, 2 * kHalf));
                        const cv::Rect in = box & cv::Rect(0, 0, plain.cols, plain.rows);
                        if (!in.empty()) {
                            cv::Mat big;
                            // Nearest neighbour keeps each camera pixel as a plain 4 x 4 block, so
                            // a line can be judged against the pixels themselves.
                            cv::resize(det.raw[c](in), big, cv::Size(), kScale, kScale, cv::INTER_NEAREST);
                            const auto at = [&](const cv::Point2d& p) {
                                // Counts from the cut box, so the marks stay right at the
                                // picture's edge. The half pixel aims at the middle of the
                                // enlarged block: a point 10 px into the box lands at 42, within
                                // 40 to 43.
                                return cv::Point(static_cast<int>((p.x - in.x + 0.5) * kScale), static_cast<int>((p.y - in.y + 0.5) * kScale));
                            };
                            const auto longLine = [&](const cv::Point2d& a, const cv::Point2d& b, const cv::Scalar& colour) {
                                const cv::Point2d d = b - a;
                                const double n = std::hypot(d.x, d.y);
                                if (n <= 0.0) return;
                                // Runs from 60 px before the point to 400 px past it towards the
                                // tail, in camera pixels. The second point gives the direction
                                // alone, so both lines get the same length whatever the dart's
                                // length in the picture; cv::line clips what falls outside.
                                cv::line(big, at(a - d * (60.0 / n)), at(a + d * (400.0 / n)), colour, 1, cv::LINE_AA);
                            };
                            longLine(truthAt, axisAt, cv::Scalar(0, 255, 0));
                            longLine(cv::Point2d(r.tip_position), cv::Point2d(r.tail_position), cv::Scalar(0, 0, 255));
                            cv::circle(big, at(truthAt), 5, cv::Scalar(0, 255, 0), 1, cv::LINE_AA);
                            cv::drawMarker(big, at(cv::Point2d(r.tip_position)), cv::Scalar(0, 0, 255), cv::MARKER_CROSS, 12, 1);
                            char linesName[256];
                            std::snprintf(linesName, sizeof(linesName), "%s/%s_t%05.1f_c%d_lines.png", pictureDir.c_str(),
                                          dir.substr(dir.find_last_of('/') + 1).c_str(), t0, c);
                            cv::imwrite(linesName, big);
                        }
                    }
                    char name[256];
                    std::snprintf(name, sizeof(name), "%s/%s_t%05.1f_c%d.png", pictureDir.c_str(),
                                  dir.substr(dir.find_last_of('/') + 1).c_str(), t0, c);
                    cv::imwrite(name, picture);
                }
            }
            if (!quiet) {
                // "!!" marks a wrong score and a missed throw alike, since a miss has "-" as its
                // score.
                std::printf("  %7.2f s  %-5s -> %-5s %s  lag %.2f s  tip %.1f mm%s\n", t0, want.c_str(), got.c_str(),
                            got == want ? "  " : "!!", lag, mmError, tips.c_str());
                // REPLAY_DETAIL: where each camera's ends land on the board, for a wrong score.
                if (match && got != want && std::getenv("REPLAY_DETAIL")) {
                    // Reached for wrong scores of matched throws, and not with --quiet. Comparing
                    // each camera's tip on the board with the truth and the fused point shows
                    // whether one camera or the fusing led to the wrong segment.
                    const auto& det = detections[*match];
                    const auto records = engine.calibrations();
                    std::printf("             truth (%.1f, %.1f)", ev["tip_mm"][0].get<double>(), ev["tip_mm"][1].get<double>());
                    if (det.event.board_mm) std::printf(" fused (%.1f, %.1f)", det.event.board_mm->x, det.event.board_mm->y);
                    for (std::size_t c = 0; c < det.readings.size() && c < records.size(); ++c) {
                        const board_geometry::BoardPlane plane(records[c]);
                        const auto& r = det.readings[c];
                        if (!r.tip_found || !plane.valid()) continue;
                        const cv::Point2f tip = plane.toBoard(r.tip_position);
                        std::printf(" | c%zu tip (%.1f, %.1f)", c, tip.x, tip.y);
                        if (r.tail_found) {
                            const cv::Point2f tail = plane.toBoard(r.tail_position);
                            std::printf(" tail (%.1f, %.1f)", tail.x, tail.y);
                        }
                    }
                    std::printf("\n");
                }
            }
        } else {
            // Any event type other than "throw" lands here. The printed lag counts from t_clear
            // where the event has it, so it is negative when END comes before that moment. It is
            // not added to the lags of the summary, which cover throws.
            ++totals.removals;
            if (match) ++totals.ends;
            if (!quiet) {
                std::printf("  %7.2f s  uttag -> %s  lag %.2f s\n", t0, match ? "END" : "-",
                            match ? detections[*match].t - ev.value("t_clear", t0) : NAN);
            }
        }
    }
    int falses = 0;
    // What no event took, such as a second score for the same throw or an END outside the pull-out
    // windows.
    for (std::size_t d = 0; d < detections.size(); ++d) {
        if (used[d]) continue;
        ++falses;
        if (!quiet) std::printf("  %7.2f s  falsk: %s\n", detections[d].t, detections[d].event.score.c_str());
    }
    totals.throws += sceneThrows;
    totals.detected += sceneDetected;
    totals.correct += sceneCorrect;
    totals.falses += falses;
    std::printf("%s: throws=%d detected=%d correct=%d false=%d\n", dir.c_str(), sceneThrows, sceneDetected,
                sceneCorrect, falses);
    // Output sent to a file or pipe is buffered in blocks; flushing here lets each scene's result
    // show as soon as it is done.
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> dirs;
    DetectionEngine::Params params;
    bool quiet = false;
    // An argument that matches no switch is taken as a scene directory, and so is --every or
    // --pictures as the last word with no value after it. --every is held at 1 or more because it
    // is used as a divisor; text that is no number also ends up as 1.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Replaces the whole Params, so --shake-only must come after it to have effect. REPLAY_SET
        // is read after the arguments and changes single values on top of either.
        if (a == "--as-written") params = DetectionEngine::Params::asWritten();
        else if (a == "--shake-only") params.rest_trigger = false;
        else if (a == "--quiet") quiet = true;
        else if (a == "--true-calibration") trueCalibration = true;
        else if (a == "--every" && i + 1 < argc) every = std::max(1, std::atoi(argv[++i]));
        else if (a == "--pictures" && i + 1 < argc) pictureDir = argv[++i];
        else if (a == "--help" || a == "-h") {
            std::cout << "scene_replay SCENE_DIR... [--as-written] [--shake-only] [--quiet] [--pictures DIR] [--true-calibration] [--every N]\n";
            return 0;
        } else dirs.push_back(a);
    }
    // REPLAY_SET=name=value,... tries a setting without a rebuild.
    if (const char* set = std::getenv("REPLAY_SET")) {
        std::string all = set;
        std::size_t start = 0;
        while (start < all.size()) {
            // Without a further comma, find returns npos and the minimum takes the end of the
            // text. In "agree_mm=12,shadow_ends=0" the first item ends at 11 and the next starts
            // at 12. Items without an equals sign, empty ones included, are passed over.
            const std::size_t end = std::min(all.find(',', start), all.size());
            const std::string item = all.substr(start, end - start);
            start = end + 1;
            const std::size_t eq = item.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = item.substr(0, eq);
            // Text that is no number reads as 0, which turns a switch off. For the switches any
            // value other than 0 means on. An unknown name gives a warning and the run goes on
            // with the other settings.
            const double value = std::atof(item.c_str() + eq + 1);
            if (name == "clear_reach_mm") params.fusion.clear_reach_mm = value;
            else if (name == "hidden_reach_mm") params.fusion.hidden_reach_mm = value;
            else if (name == "agree_mm") params.fusion.agree_mm = value;
            else if (name == "loose_agree_mm") params.fusion.loose_agree_mm = value;
            else if (name == "trust_view_ends") params.fusion.trust_view_ends = value != 0.0;
            else if (name == "shadow_lines") params.fusion.shadow_lines = value != 0.0;
            else if (name == "shadow_crossings") params.fusion.shadow_crossings = value != 0.0;
            else if (name == "end_on_axis") params.fusion.end_on_axis = value != 0.0;
            else if (name == "two_ends_over_axes") params.fusion.two_ends_over_axes = value != 0.0;
            else if (name == "lines_decide") params.fusion.lines_decide = value != 0.0;
            else if (name == "shadow_ends") params.fusion.shadow_ends = value != 0.0;
            else if (name == "by_likelihood") params.fusion.by_likelihood = value != 0.0;
            else if (name == "line_sigma_mm") params.fusion.line_sigma_mm = value;
            else if (name == "end_sigma_mm") params.fusion.end_sigma_mm = value;
            else if (name == "short_scale_mm") params.fusion.short_scale_mm = value;
            else if (name == "outlier_cost") params.fusion.outlier_cost = value;
            else if (name == "weigh_by_span") params.fusion.weigh_by_span = value != 0.0;
            else if (name == "full_span_mm") params.fusion.full_span_mm = value;
            else if (name == "least_span_share") params.fusion.least_span_share = value;
            else if (name == "shadow_by_cameras") params.darts.shadow_by_cameras = value != 0.0;
            else if (name == "shadow_min_mm") params.darts.shadow_min_mm = value;
            else if (name == "line_off_board") params.darts.line_off_board = value != 0.0;
            else if (name == "standing_by_board") params.darts.standing_by_board = value != 0.0;
            else if (name == "point_across_by_barrel") params.darts.point_across_by_barrel = value != 0.0;
            else if (name == "point_across_by_point") params.darts.point_across_by_point = value != 0.0;
            else if (name == "point_across_fit_px") params.darts.point_across_fit_px = value;
            else if (name == "follow_faint_point") params.darts.follow_faint_point = value != 0.0;
            else if (name == "follow_point_run") params.darts.follow_point_run = value != 0.0;
            else if (name == "run_stops_at_shadow") params.darts.run_stops_at_shadow = value != 0.0;
            else if (name == "shadow_cut_run") params.darts.shadow_cut_run = value != 0.0;
            else if (name == "board_region_only") params.board_region_only = value != 0.0;
            else if (name == "judge_from_spike") params.judge_from_spike = value != 0.0;
            else if (name == "judge_still_run") params.judge_still_run = value != 0.0;
            else if (name == "motion_work_scale") params.motion_work_scale = value;
            else if (name == "tremor_px") params.rest.tremor_px = value;
            else if (name == "check_every") params.rest.check_every = static_cast<int>(value);
            else if (name == "lone_sudden_change") params.rest.lone_sudden_change = value != 0.0;
            else std::cerr << "REPLAY_SET: unknown setting " << name << "\n";
        }
    }
    Totals totals;
    // The result is not used, so one failed scene does not stop the others and the exit status
    // stays 0. A failed calibration shows as scenes above calibrated; a directory whose truth or
    // clips cannot be opened is missing from both counts.
    for (const auto& dir : dirs) playScene(dir, params, quiet, totals);
    // The percentage is taken over the throws of the calibrated scenes, missed ones included, and
    // is 0 when there are none. END shows answered pull-outs against all pull-outs in those
    // scenes.
    std::printf("scenes=%d calibrated=%d throws=%d detected=%d correct=%d (%.1f%%) false=%d END=%d/%d "
                "lag_median=%.2fs lag_max=%.2fs tip_mm_median=%.1f tip_mm_p95=%.1f\n",
                totals.scenes, totals.calibrated, totals.throws, totals.detected, totals.correct,
                totals.throws ? 100.0 * totals.correct / totals.throws : 0.0, totals.falses, totals.ends,
                totals.removals, median(totals.lags),
                totals.lags.empty() ? NAN : *std::max_element(totals.lags.begin(), totals.lags.end()),
                median(totals.tipErrorsMm), percentile(totals.tipErrorsMm, 0.95));
    // The median tells a steady lean and the p10 to p90 span tells the scatter. A negative value
    // along the axis means the point was read beyond the true tip.
    std::printf("fused cameras' tip along their axis px (+ short of the point): p10 %.1f median %.1f p90 %.1f; "
                "across p10 %.1f median %.1f p90 %.1f\n",
                percentile(totals.alongPx, 0.1), median(totals.alongPx), percentile(totals.alongPx, 0.9),
                percentile(totals.acrossPx, 0.1), median(totals.acrossPx), percentile(totals.acrossPx, 0.9));
    return 0;
}
