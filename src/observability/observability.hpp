// The observability module's public API: metric handles, label sets, the registry and the
// Metrics record.
#pragma once

#include "observability/labels.hpp"
#include "observability/latency_window.hpp"
#include "observability/metric_types.hpp"
#include "observability/metrics.hpp"
#include "observability/registry.hpp"
