#include "motion_processing.h"
