#include "rest_processing.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace rest_processing {

RestWatch::RestWatch(const RestParams& params)
    : params_(params), open_kernel_(cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3))) {}

// Builds all cameras anew, so their rest pictures and counters are lost. A ring without a size
// stands for an unknown board, and the whole picture is then watched.
void RestWatch::setBoards(const std::vector<cv::RotatedRect>& doubleRings, const cv::Size& frameSize) {
    cameras_.clear();
    frame_size_ = frameSize;
    const cv::Rect picture(0, 0, frameSize.width, frameSize.height);
    for (const cv::RotatedRect& ring : doubleRings) {
        Camera camera;
        const bool known = ring.size.width > 0.f && ring.size.height > 0.f;
        const cv::RotatedRect outer(ring.center, ring.size * static_cast<float>(params_.region_scale), ring.angle);
        camera.roi = known ? (outer.boundingRect() & picture) : picture;
        if (camera.roi.empty()) camera.roi = picture;
        camera.scale = params_.scale;
        if (known) {
            // The double ring is 340 mm across; its long axis is seen unshortened.
            const double pxPerMm = std::max(ring.size.width, ring.size.height) / 340.0;
            // The scale is chosen so that a barrel comes out barrel_px wide. For instance, a ring
            // 680 px long gives 2 px per mm; with a 6 mm barrel and a target of 3 px the scale is
            // 3 / 12 = 0.25. params_.scale is the lower limit and must not exceed 1, as std::clamp
            // needs ordered bounds.
            camera.scale = std::clamp(params_.barrel_px / (params_.barrel_mm * pxPerMm), params_.scale, 1.0);
        }
        if (camera.scale == 0.5) {
            // A crop on even pixels is a crop of the frame at half size.
            camera.half = true;
            // The crop grows outwards to even borders: x from 101 to 301 becomes 100 to 302, which
            // is exactly 50 to 151 in the half-size frame. An odd last column or row of the frame
            // is left out.
            const int x0 = camera.roi.x & ~1, y0 = camera.roi.y & ~1;
            const int x1 = std::min((camera.roi.x + camera.roi.width + 1) & ~1, frameSize.width & ~1);
            const int y1 = std::min((camera.roi.y + camera.roi.height + 1) & ~1, frameSize.height & ~1);
            if (x1 > x0 && y1 > y0) camera.roi = cv::Rect(x0, y0, x1 - x0, y1 - y0);
            else camera.half = false;
        }
        const cv::Size smallSize(std::max(1, static_cast<int>(std::lround(camera.roi.width * camera.scale))),
                                 std::max(1, static_cast<int>(std::lround(camera.roi.height * camera.scale))));
        // Pixels outside this mask are ignored for motion and change alike. It starts black when
        // an ellipse will be drawn and white when the whole picture counts.
        camera.region = cv::Mat(smallSize, CV_8UC1, cv::Scalar(known ? 0 : 255));
        camera.inner = camera.region.clone();
        if (known) {
            const float sx = static_cast<float>(smallSize.width) / static_cast<float>(camera.roi.width);
            const float sy = static_cast<float>(smallSize.height) / static_cast<float>(camera.roi.height);
            auto toSmall = [&](const cv::RotatedRect& r) {
                const cv::Point2f c((r.center.x - static_cast<float>(camera.roi.x)) * sx,
                                    (r.center.y - static_cast<float>(camera.roi.y)) * sy);
                // The crop is scaled alike in x and y up to rounding, so the ellipse keeps its shape.
                return cv::RotatedRect(c, cv::Size2f(r.size.width * sx, r.size.height * sy), r.angle);
            };
            cv::ellipse(camera.region, toSmall(outer), cv::Scalar(255), cv::FILLED);
            // The face ellipse only decides whether a change lies on the board; motion and change
            // are measured in the wider region.
            const cv::RotatedRect face(ring.center, ring.size * static_cast<float>(params_.face_scale), ring.angle);
            cv::ellipse(camera.inner, toSmall(face), cv::Scalar(255), cv::FILLED);
        }
        // Area of the ring's ellipse in pixels of the small picture: 680 x 600 at a scale of 0.5
        // gives about 80,100. For an unknown board it is the whole crop.
        camera.board_area = known ? CV_PI / 4.0 * ring.size.width * ring.size.height * camera.scale * camera.scale
                                  : static_cast<double>(camera.inner.total());
        cameras_.push_back(std::move(camera));
    }
}

void RestWatch::reset() {
    for (Camera& camera : cameras_) {
        camera.rest.release();
        camera.previous.release();
        camera.still = 0;
        camera.shares.clear();
        camera.changed = true;
        camera.moved = false;
        camera.sudden = false;
        camera.unchecked = 0;
        camera.looked.release();
    }
}

// Returns a mask of the pixels whose step is larger than a shift of px pixels could cause. With a
// slope of 40 levels per pixel, px of 0.5 and a motion level of 10, steps up to 30 are allowed; on
// a flat area the limit stays at 10.
cv::Mat RestWatch::beyondTremor(const cv::Mat& step, const cv::Mat& before, const cv::Mat& after, double px) const {
    // The steeper slope of the two pictures at each pixel, in grey levels per pixel: |dx| + |dy|
    // bounds the gradient's length from above (the 3 x 3 Sobel weighs a slope eight times).
    cv::Mat slope;
    for (const cv::Mat* picture : {&before, &after}) {
        cv::Mat dx, dy, ax, ay;
        // Slopes can be negative, so the derivative needs a signed type before its absolute value
        // is taken.
        cv::Sobel(*picture, dx, CV_16S, 1, 0, 3);
        cv::Sobel(*picture, dy, CV_16S, 0, 1, 3);
        cv::convertScaleAbs(dx, ax, 1.0 / 8.0);
        cv::convertScaleAbs(dy, ay, 1.0 / 8.0);
        cv::add(ax, ay, ax);
        if (slope.empty()) slope = ax;
        else cv::max(slope, ax, slope);
    }
    cv::Mat allowed, out;
    // The sum saturates at 255, and there no step can exceed it, so very steep edges never count
    // as motion.
    slope.convertTo(allowed, CV_8U, px, params_.motion_level);
    cv::compare(step, allowed, out, cv::CMP_GT);
    return out;
}

// An empty result tells update to shrink the colour frame itself. Otherwise the result is a view
// into half, and update keeps it as the previous and last looked-at picture, so the caller must
// not write into that buffer afterwards.
cv::Mat RestWatch::halfCrop(const Camera& camera, const cv::Mat& half) const {
    if (!camera.half || half.empty() || half.type() != CV_8UC1 || half.cols != frame_size_.width / 2 ||
        half.rows != frame_size_.height / 2) {
        return cv::Mat();
    }
    return half(cv::Rect(camera.roi.x / 2, camera.roi.y / 2, camera.roi.width / 2, camera.roi.height / 2));
}

cv::Mat RestWatch::small(const Camera& camera, const cv::Mat& frame) const {
    cv::Mat out;
    // The output takes the size of the region mask, because the mask operations in update need
    // equal sizes.
    cv::resize(frame(camera.roi), out, camera.region.size(), 0, 0, cv::INTER_AREA);
    return out;
}

RestVerdict RestWatch::update(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& greyHalves) {
    RestVerdict verdict;
    if (cameras_.empty() || frames.size() != cameras_.size()) return verdict;
    int settled = 0;
    int settledSudden = 0;
    std::size_t unchanged = 0;
    verdict.change_share.assign(cameras_.size(), 0.0);
    verdict.on_board.assign(cameras_.size(), false);
    verdict.still_frames.assign(cameras_.size(), 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Camera& camera = cameras_[i];
        const double pictureArea = static_cast<double>(frame_size_.area()) * camera.scale * camera.scale;
        const cv::Mat& frame = frames[i];
        if (frame.empty() || frame.size() != frame_size_ || frame.type() != CV_8UC3) {
            camera.still = 0;
            continue;
        }
        // Every frame is watched in grey; the colour picture is made only when it is looked at.
        cv::Mat picture;
        cv::Mat grey = halfCrop(camera, i < greyHalves.size() ? greyHalves[i] : cv::Mat());
        if (grey.empty()) {
            picture = small(camera, frame);
            cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
        }
        if (camera.rest.empty() || camera.previous.empty()) {
            if (picture.empty()) picture = small(camera, frame);
            picture.convertTo(camera.rest, CV_32FC3);
            camera.previous = grey;
            camera.still = 0;
            continue;
        }

        cv::Mat step, moved;
        cv::absdiff(grey, camera.previous, step);
        cv::threshold(step, moved, params_.motion_level, 255, cv::THRESH_BINARY);
        cv::bitwise_and(moved, camera.region, moved);
        const double motionBar = params_.min_motion_share * pictureArea;
        bool moving = cv::countNonZero(moved) > motionBar;
        if (moving && params_.tremor_px > 0.0) {
            moved = beyondTremor(step, camera.previous, grey, params_.tremor_px * camera.scale);
            cv::bitwise_and(moved, camera.region, moved);
            moving = cv::countNonZero(moved) > motionBar;
        }
        camera.previous = grey;
        camera.still = moving ? 0 : camera.still + 1;
        verdict.still_frames[i] = camera.still;
        if (moving) {
            // Nothing settles while it moves; what it leaves is looked at once it rests.
            camera.shares.clear();
            camera.changed = true;
            camera.moved = true;
            verdict.moving = true;
            continue;
        }
        const double least = std::min(params_.min_change_share,
                                      params_.min_change_board_share * camera.board_area / pictureArea);
        ++camera.unchecked;
        if (!camera.changed && camera.unchecked < params_.check_every && !camera.looked.empty()) {
            // Anything that arrived since the last look and is as large as the least change
            // (a slim dart too small for the motion bar on a board seen small) is looked at now.
            cv::Mat since;
            cv::absdiff(grey, camera.looked, since);
            cv::threshold(since, since, params_.motion_level, 255, cv::THRESH_BINARY);
            cv::bitwise_and(since, camera.region, since);
            if (cv::countNonZero(since) < least * pictureArea) {
                ++unchanged;
                continue;
            }
        }
        const int sinceCheck = camera.unchecked;
        camera.unchecked = 0;
        camera.looked = grey;

        if (picture.empty()) picture = small(camera, frame);
        cv::Mat rest;
        camera.rest.convertTo(rest, CV_8UC3);
        cv::Mat changed = dart_processing::lightProofChange(rest, picture, params_.light, params_.change_level);
        cv::bitwise_and(changed, camera.region, changed);
        // Specks of noise and compression go; a barrel 3 px wide at this scale stays.
        cv::morphologyEx(changed, changed, cv::MORPH_OPEN, open_kernel_);
        const double share = cv::countNonZero(changed) / pictureArea;
        verdict.change_share[i] = share;
        camera.shares.push_back(share);
        const std::size_t keep = static_cast<std::size_t>(std::max(1, params_.steady_frames));
        if (camera.shares.size() > keep) camera.shares.erase(camera.shares.begin());
        camera.changed = share >= least;
        // The first look after motion tells whether the change came with it.
        if (camera.moved) camera.sudden = camera.changed;
        camera.moved = false;
        if (!camera.changed) {
            // The light is followed everywhere but where something changed: a dart seen nearly
            // end-on may stay below the bar, and learning it would leave nothing for the next
            // dart beside it to add to. Frames left unlooked-at count as if followed one by one.
            cv::Mat keepMask;
            cv::dilate(changed, keepMask, open_kernel_, cv::Point(-1, -1), 2);
            cv::bitwise_not(keepMask, keepMask);
            const double rate = 1.0 - std::pow(1.0 - params_.follow_rate, sinceCheck);
            cv::accumulateWeighted(picture, camera.rest, rate, keepMask);
            ++unchanged;
            continue;
        }
        const bool large = share * pictureArea > params_.large_board_share * camera.board_area;
        cv::bitwise_and(changed, camera.inner, changed);
        const bool onBoard = cv::countNonZero(changed) > 0;
        verdict.on_board[i] = onBoard;
        const int needed = large ? params_.large_settle_frames : params_.settle_frames;
        const auto [least_share, most_share] = std::minmax_element(camera.shares.begin(), camera.shares.end());
        const bool steady = static_cast<int>(camera.shares.size()) >= std::max(1, params_.steady_frames) &&
                            *most_share <= *least_share * (1.0 + params_.steady_spread);
        if (onBoard && camera.still >= needed && steady) {
            ++settled;
            if (camera.sudden && !large) ++settledSudden;
        }
        if (large && camera.still < needed) verdict.large_unsettled = true;
    }
    // Alone: every other camera sees its board as it was (a person's shade, arriving with motion
    // too, changes every view it falls across).
    const auto changedCameras = std::count_if(cameras_.begin(), cameras_.end(), [](const Camera& c) { return c.changed; });
    const bool lone = params_.lone_sudden_change && settledSudden == 1 && changedCameras == 1;
    verdict.settled_change = (settled >= params_.min_cameras || lone) && !verdict.moving;
    verdict.quiet = unchanged == cameras_.size();
    return verdict;
}

void RestWatch::rebase(const std::vector<cv::Mat>& frames) {
    if (frames.size() != cameras_.size()) return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat& frame = frames[i];
        if (frame.empty() || frame.size() != frame_size_ || frame.type() != CV_8UC3) continue;
        const cv::Mat picture = small(cameras_[i], frame);
        picture.convertTo(cameras_[i].rest, CV_32FC3);
        cv::cvtColor(picture, cameras_[i].previous, cv::COLOR_BGR2GRAY);
        cameras_[i].shares.clear();
        cameras_[i].changed = false;
        cameras_[i].moved = false;
        cameras_[i].sudden = false;
        cameras_[i].unchecked = 0;
        cameras_[i].looked = cameras_[i].previous;
    }
}

}  // namespace rest_processing
