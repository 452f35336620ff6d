#include "dynamic_live.h"
