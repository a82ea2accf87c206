#include "mask_processing.h"
