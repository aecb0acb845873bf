// What other modules use of mirel_computer_use.observability.metrics: one
// recording function per instrument, each a no-op while metrics are off.
#pragma once

#include "binding/imports.hpp"

namespace mrcu::observability {

#define MRCU_METRIC_FUNCTION(name) inline constinit ImportedName name{"mirel_computer_use.observability.metrics", #name};
MRCU_METRIC_FUNCTION(record_provision_seconds)
MRCU_METRIC_FUNCTION(record_resume_seconds)
MRCU_METRIC_FUNCTION(inc_active_sandboxes)
MRCU_METRIC_FUNCTION(inc_model_drift)
MRCU_METRIC_FUNCTION(record_snapshot_seconds)
MRCU_METRIC_FUNCTION(record_snapshot_history_bytes)
MRCU_METRIC_FUNCTION(inc_snapshot_failure)
MRCU_METRIC_FUNCTION(inc_snapshot_gc)
MRCU_METRIC_FUNCTION(record_artifact_upload)
MRCU_METRIC_FUNCTION(inc_artifact_upload_failure)
MRCU_METRIC_FUNCTION(record_takeover_duration)
MRCU_METRIC_FUNCTION(record_session_duration)
MRCU_METRIC_FUNCTION(record_step_count)
MRCU_METRIC_FUNCTION(record_step_duration)
MRCU_METRIC_FUNCTION(record_recording_status)
MRCU_METRIC_FUNCTION(init_metrics)  // init_metrics(config): the instruments, when metrics are on
#undef MRCU_METRIC_FUNCTION

}  // namespace mrcu::observability
