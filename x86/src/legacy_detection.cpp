/*
 * Clears the motion state first, then the dart state, without conditions.
 */
#include "legacy_detection.h"

#include "dart_processing.h"
#include "motion_processing.h"

namespace legacy_detection {

void resetAll() {
    motion_processing::resetX86State();
    dart_processing::resetX86State();
}

}  // namespace legacy_detection
