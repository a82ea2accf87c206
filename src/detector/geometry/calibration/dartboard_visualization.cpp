#include "dartboard_visualization.h"
