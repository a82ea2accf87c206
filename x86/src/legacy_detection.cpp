#include "legacy_detection.h"
