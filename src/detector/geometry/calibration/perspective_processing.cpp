#include "perspective_processing.h"
