// What the cluster mapper's bundle adjustments and frame filters report.
#pragma once

namespace sfmkit {}  // namespace sfmkit
