#pragma once

namespace legacy_detection {

// The live detection stages (motion, dart state) keep their state per process; this is their
// common reset. It returns them to a clean board and a fresh initialising cycle.
void resetAll();

}  // namespace legacy_detection
