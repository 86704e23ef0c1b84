// What an attempt to register a frame with the cluster mapper reports.
#pragma once

namespace sfmkit {}  // namespace sfmkit
