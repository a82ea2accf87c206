#include "ellipse_processing.h"
