#include "detection_engine.h"
