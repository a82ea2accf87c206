#include "roi_processing.h"
