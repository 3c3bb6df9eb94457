// The analytics module's public API: rules, their file, the state and the flush documents.
#pragma once

#include "analytics/analytics_events_file.hpp"
#include "analytics/analytics_pending_file.hpp"
#include "analytics/analytics_rule.hpp"
#include "analytics/analytics_rules_file.hpp"
#include "analytics/analytics_state.hpp"
#include "analytics/flush_documents.hpp"
