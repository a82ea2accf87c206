#include "orientation_processing.h"
