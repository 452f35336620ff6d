#include "pdf.h"
