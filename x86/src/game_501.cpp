#include "game_501.h"
