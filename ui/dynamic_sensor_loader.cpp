#include "dynamic_sensor_loader.h"
