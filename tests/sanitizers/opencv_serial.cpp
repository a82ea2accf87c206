// Linked into every program of a ThreadSanitizer build only.
// OpenCV hands cv::parallel_for_ bodies to oneTBB worker threads and takes them back through
// TBB's own uninstrumented atomics, which ThreadSanitizer cannot see: every picture touched by the
// caller and by a worker would look unordered. With one thread the bodies run on the calling
// thread, so the checked threads are exactly ours (capture, calibration, detection, HTTP pool).
#include <opencv2/core/utility.hpp>

namespace {

const bool opencv_serial = (cv::setNumThreads(1), true);

}  // namespace
