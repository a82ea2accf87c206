#include "rest_processing.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace rest_processing {

RestWatch::RestWatch(const RestParams& params)
    : params_(params), open_kernel_(cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3))) {}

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
            camera.scale = std::clamp(params_.barrel_px / (params_.barrel_mm * pxPerMm), params_.scale, 1.0);
        }
        const cv::Size smallSize(std::max(1, static_cast<int>(std::lround(camera.roi.width * camera.scale))),
                                 std::max(1, static_cast<int>(std::lround(camera.roi.height * camera.scale))));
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
            const cv::RotatedRect face(ring.center, ring.size * static_cast<float>(params_.face_scale), ring.angle);
            cv::ellipse(camera.inner, toSmall(face), cv::Scalar(255), cv::FILLED);
        }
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
    }
}

cv::Mat RestWatch::small(const Camera& camera, const cv::Mat& frame) const {
    cv::Mat out;
    cv::resize(frame(camera.roi), out, camera.region.size(), 0, 0, cv::INTER_AREA);
    return out;
}

RestVerdict RestWatch::update(const std::vector<cv::Mat>& frames) {
    RestVerdict verdict;
    if (cameras_.empty() || frames.size() != cameras_.size()) return verdict;
    int settled = 0;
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
        const cv::Mat picture = small(camera, frame);
        cv::Mat grey;
        cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
        if (camera.rest.empty() || camera.previous.empty()) {
            picture.convertTo(camera.rest, CV_32FC3);
            camera.previous = grey;
            camera.still = 0;
            continue;
        }

        cv::Mat moved;
        cv::absdiff(grey, camera.previous, moved);
        cv::threshold(moved, moved, params_.motion_level, 255, cv::THRESH_BINARY);
        cv::bitwise_and(moved, camera.region, moved);
        const bool moving = cv::countNonZero(moved) > params_.min_motion_share * pictureArea;
        camera.previous = grey;
        camera.still = moving ? 0 : camera.still + 1;
        if (moving) camera.shares.clear();
        verdict.moving = verdict.moving || moving;

        cv::Mat rest;
        camera.rest.convertTo(rest, CV_8UC3);
        cv::Mat changed = dart_processing::lightProofChange(rest, picture, params_.light, params_.change_level);
        cv::bitwise_and(changed, camera.region, changed);
        // Specks of noise and compression go; a barrel 3 px wide at this scale stays.
        cv::morphologyEx(changed, changed, cv::MORPH_OPEN, open_kernel_);
        const double share = cv::countNonZero(changed) / pictureArea;
        verdict.change_share[i] = share;
        verdict.still_frames[i] = camera.still;
        const double least = std::min(params_.min_change_share,
                                      params_.min_change_board_share * camera.board_area / pictureArea);
        if (!moving) {
            camera.shares.push_back(share);
            const std::size_t keep = static_cast<std::size_t>(std::max(1, params_.steady_frames));
            if (camera.shares.size() > keep) camera.shares.erase(camera.shares.begin());
        }
        if (share < least) {
            if (!moving) {
                // The light is followed everywhere but where something changed: a dart seen
                // nearly end-on may stay below the bar, and learning it would leave nothing for
                // the next dart beside it to add to.
                cv::Mat keep;
                cv::dilate(changed, keep, open_kernel_, cv::Point(-1, -1), 2);
                cv::bitwise_not(keep, keep);
                cv::accumulateWeighted(picture, camera.rest, params_.follow_rate, keep);
                ++unchanged;
            }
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
        if (onBoard && camera.still >= needed && steady) ++settled;
    }
    verdict.settled_change = settled >= params_.min_cameras && !verdict.moving;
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
    }
}

}  // namespace rest_processing
