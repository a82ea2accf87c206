#pragma once

namespace legacy_detection {

// Returns the motion and dart-state stages to a clean board and a fresh initialising cycle.
void resetAll();

}  // namespace legacy_detection
