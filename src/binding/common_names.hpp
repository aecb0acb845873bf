// Python names that several sources look up, each interned once (see
// binding/names.hpp for why). A name only one source uses stays next to
// its users there.
#pragma once

#include "binding/names.hpp"

namespace mrcu::names {

// Gives each listed Python attribute name one shared object to look it up by. `inline` makes every
// source that includes the header use the same object, and `constinit` makes the compiler refuse
// an entry whose initializer would have to run code at load time. The coroutine driver passes an
// entry's `ptr()` to calls such as PyObject_CallMethodNoArgs, so the quoted text, not the
// identifier, decides which attribute is found.
inline constinit Name n_DESTROY{"DESTROY"};
inline constinit Name n_RUNNING{"RUNNING"};
inline constinit Name n_SNAPSHOT{"SNAPSHOT"};
// The identifier drops the Python name's leading underscore, here and in the other private names
// below, so a public "artifact_store" would need a different identifier.
inline constinit Name n_artifact_store{"_artifact_store"};
inline constinit Name n_config{"_config"};
inline constinit Name n_disposition{"_disposition"};
inline constinit Name n_aclose{"aclose"};
inline constinit Name n_add{"add"};
inline constinit Name n_add_done_callback{"add_done_callback"};
inline constinit Name n_args{"args"};
inline constinit Name n_artifact{"artifact"};
inline constinit Name n_call_soon{"call_soon"};
inline constinit Name n_call_soon_threadsafe{"call_soon_threadsafe"};
inline constinit Name n_cancel{"cancel"};
inline constinit Name n_cancelled{"cancelled"};
inline constinit Name n_cancelling{"cancelling"};
inline constinit Name n_cleanup{"cleanup"};
inline constinit Name n_clear{"clear"};
inline constinit Name n_coerce{"coerce"};
inline constinit Name n_create_future{"create_future"};
inline constinit Name n_create_task{"create_task"};
inline constinit Name n_destroy{"destroy"};
inline constinit Name n_discard{"discard"};
// Asked before `result()`, which raises on an asyncio future that is still pending; run_to_end()
// also uses it to tell an interrupted caller from a step that ended.
inline constinit Name n_done{"done"};
inline constinit Name n_empty{"empty"};
inline constinit Name n_event_type{"event_type"};
inline constinit Name n_error{"error"};
inline constinit Name n_exception{"exception"};
inline constinit Name n_format{"format"};
// Set to True just before a future is yielded; the task that takes the future resets it. Still
// True at the next send, with the future pending, means nobody took it, and step_future() raises
// RuntimeError.
inline constinit Name n_asyncio_future_blocking{"_asyncio_future_blocking"};
inline constinit Name n_get_dimensions{"get_dimensions"};
inline constinit Name n_get_loop{"get_loop"};
inline constinit Name n_is_closed{"is_closed"};
inline constinit Name n_is_set{"is_set"};
inline constinit Name n_metadata{"metadata"};
inline constinit Name n_now{"now"};
inline constinit Name n_put_nowait{"put_nowait"};
inline constinit Name n_release{"release"};
inline constinit Name n_remove_done_callback{"remove_done_callback"};
inline constinit Name n_resolve_artifact{"resolve_artifact"};
// One call gives either outcome of a finished future: the value is returned, while a stored
// exception or a cancellation is raised and then delivered to the waiting body.
inline constinit Name n_result{"result"};
inline constinit Name n_resume_token{"resume_token"};
inline constinit Name n_run{"run"};
inline constinit Name n_runner{"runner"};
inline constinit Name n_sandbox{"sandbox"};
inline constinit Name n_sandbox_ref{"sandbox_ref"};
inline constinit Name n_session_id{"session_id"};
inline constinit Name n_set{"set"};
inline constinit Name n_set_exception{"set_exception"};
inline constinit Name n_set_result{"set_result"};
inline constinit Name n_snapshot{"snapshot"};
inline constinit Name n_start{"start"};
inline constinit Name n_stream_url{"stream_url"};
inline constinit Name n_submit{"submit"};
inline constinit Name n_task_id{"task_id"};
inline constinit Name n_time{"time"};
inline constinit Name n_to_json{"to_json"};
inline constinit Name n_uncancel{"uncancel"};
inline constinit Name n_wait{"wait"};
inline constinit Name n_wakeup_next{"_wakeup_next"};
inline constinit Name n_warning{"warning"};

}  // namespace mrcu::names
