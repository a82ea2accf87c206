#include "camera_manager.h"
