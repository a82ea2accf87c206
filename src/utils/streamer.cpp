#include "streamer.h"
