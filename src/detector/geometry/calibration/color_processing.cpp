#include "color_processing.h"
