#include "wire_processing.h"
