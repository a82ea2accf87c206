#include "dart_processing.h"
