#include "sfmkit/util/cache.h"
