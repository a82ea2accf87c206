#include "geometry_calibration.h"
