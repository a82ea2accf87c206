#include "bull_processing.h"
