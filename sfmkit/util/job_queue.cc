#include "sfmkit/util/job_queue.h"
