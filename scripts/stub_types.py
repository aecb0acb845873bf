"""The types of the stubs that scripts/generate-stubs writes.

Everything else in a stub (names, parameters, defaults, async or not,
docstrings, record fields, enum members, the settings' fields) is read from
the extension; this file says only what the C++ declarations cannot: the
type of each parameter, result and attribute. The generator refuses a
parameter without a type and an entry that names nothing in the extension,
so a changed signature is noticed either way.

Where a type is looked up, in this order:
- a callable's entry in TYPES, "(param: type, ...) -> result" (`self` and
  `cls` left out; parameters not listed fall back to PARAMS; `__init__`
  returns None unless it says otherwise); a method without an entry of its
  own takes the entry of the same method on a base class of the package;
- PARAMS, by parameter name, for parameters that mean the same everywhere;
- records: {field: type} in field order (the constructor's parameters);
- attributes, properties and module variables: their type as text.
Annotations may use builtins, the package's own classes (imported where
needed), the names of IMPORTS and `module.attr` for the modules of MODULES.
"""

IMPORTS = {
    "Any": "typing",
    "ClassVar": "typing",
    "Literal": "typing",
    "TypeVar": "typing",
    "Awaitable": "collections.abc",
    "AsyncIterator": "collections.abc",
    "Callable": "collections.abc",
    "Coroutine": "collections.abc",
    "Mapping": "collections.abc",
    "Sequence": "collections.abc",
    "AbstractAsyncContextManager": "contextlib",
    "AbstractContextManager": "contextlib",
    "TracebackType": "types",
    "datetime": "datetime",
}

MODULES = ["asyncio", "logging"]

# Names of a module that the stubs declare although they are private: classes
# that public signatures return, and members ("Class.member") that a user's
# own subclass implements.
PRIVATE = {
    "mirel_computer_use.client": ["_SessionScope"],
    "mirel_computer_use.session.accessor": ["_TaskEvents"],
    "mirel_computer_use.sandbox.base": ["BaseSandbox._destroy_at_exit", "BaseSandbox._delete_snapshot_at_exit"],
}

# Attributes that instances get in their constructor.
INSTANCE_ATTRIBUTES = {
    "mirel_computer_use.errors.TaskError": {"resume_token": "ResumeToken | None"},
    "mirel_computer_use.session.session.Session": {
        "session_id": "str",
        "state": "SessionState",
        "runner": "AgentRunner",
        "artifact_store": "BaseArtifact",
        "disposition": "SandboxDisposition",
        "resume_token": "ResumeToken | None",
    },
}

PARAMS = {
    "config": "MirelComputerUseConfig",
    "task_id": "str",
    "session_id": "str",
    "prompt": "str",
    "x": "int",
    "y": "int",
    "path": "str",
    "data": "bytes",
    "ref": "str",
    "kind": "str",
    "uri": "str",
    "message": "str | None",
    "ctx": "RunContext",
    "name": "str",
    "seconds": "float",
    "backend": "str",
    "reason": "str",
    "exc_type": "type[BaseException] | None",
    "exc": "BaseException | None",
    "tb": "TracebackType | None",
    "timeout": "float | None",
    "retrieve_files": "list[str] | None",
    "resume_from": "ResumeToken | Mapping[str, Any] | str | None",
    "disposition": "SandboxDisposition | str | None",
    "session": "Session",
}

# The caller's takeover callback: answers directly or as a coroutine.
_CALLBACK = "Callable[[TakeoverContext], TakeoverResponse | Awaitable[TakeoverResponse]] | None"
_RUN = (
    "prompt: str, config: MirelComputerUseConfig | None, timeout: float | None, files: list[File] | None, "
    f"retrieve_files: list[str] | None, on_takeover_needed: {_CALLBACK}, auto_resume_on_takeover: bool"
)

TYPES = {
    "mirel_computer_use.agent.agent_s": {
        "logger": "Any",
    },
    "mirel_computer_use.agent.base": {
        "BaseAgent.run": "() -> None",
    },
    "mirel_computer_use.agent.cua": {
        "logger": "Any",
    },
    "mirel_computer_use.agent.runner": {
        "logger": "Any",
        "AgentRunner.__init__": "(artifact_store: BaseArtifact)",
        "AgentRunner.set_disposition": "(disposition: SandboxDisposition | str) -> None",
        "AgentRunner.prepare": "(resume_from: ResumeToken | None) -> str | None",
        "AgentRunner.cleanup": "() -> None",
        "AgentRunner.new_task_id": "() -> str",
        "AgentRunner.create_agent_session": "() -> AgentSession",
        "AgentRunner.create_run_context": "(agent_session: AgentSession, event_queue: asyncio.Queue[TaskEvent]) -> RunContext",
        "AgentRunner.start_agent_task": "(run_ctx: RunContext) -> asyncio.Task[None]",
        "AgentRunner.finalize": "(disposition: SandboxDisposition | str) -> ResumeToken | None",
        "AgentRunner.on_task_ending": "(event: TaskEvent) -> TaskEvent",
    },
    "mirel_computer_use.artifact.base": {
        "BaseArtifact.supports_history": "bool",
        "BaseArtifact.save_screenshot": "(seq: int) -> str",
        "BaseArtifact.save_file": "() -> str",
        "BaseArtifact.save_recording": "(ext: str) -> str",
        "BaseArtifact.save_history": "() -> str",
        "BaseArtifact.load_history": "() -> bytes",
        "BaseArtifact.delete_history": "() -> None",
        "BaseArtifact.save_history_owner": "() -> None",
        "BaseArtifact.load_history_owner": "() -> str | None",
    },
    "mirel_computer_use.artifact.local": {
        "LocalArtifact.supports_history": "bool",
    },
    "mirel_computer_use.artifact.minio": {
        "logger": "Any",
        "ClientError": "type[Exception] | None",
        "MinIOArtifact.supports_history": "bool",
    },
    "mirel_computer_use.client": {
        "logger": "Any",
        "MirelComputerUseClient.__init__": "(config: MirelComputerUseConfig | None)",
        "MirelComputerUseClient.run": (
            "(prompt: str, config: MirelComputerUseConfig | None, timeout: float, files: list[File] | None, "
            f"retrieve_files: list[str] | None, on_takeover_needed: {_CALLBACK}) -> StreamClient"
        ),
        "MirelComputerUseClient.run_once": f"({_RUN}) -> TaskResult",
        "MirelComputerUseClient.run_sync": f"({_RUN}) -> TaskResult",
        "MirelComputerUseClient.takeover_start": "() -> TakeoverContext",
        "MirelComputerUseClient.takeover_resume": "() -> None",
        "MirelComputerUseClient.session": "() -> _SessionScope",
        "MirelComputerUseClient.release": "(token: ResumeToken | Mapping[str, Any] | str) -> None",
        "MirelComputerUseClient.delete_resume_token": "(token: ResumeToken | Mapping[str, Any] | str) -> None",
        "_SessionScope.__init__": "(client: MirelComputerUseClient)",
        "_SessionScope.__aenter__": "() -> Session",
        "_SessionScope.__aexit__": "() -> Literal[False]",
    },
    "mirel_computer_use.config": {
        "logger": "Any",
        "MirelComputerUseConfig.validate_for_sandbox": "() -> None",
        "MirelComputerUseConfig.validate_for_model": "() -> None",
        "MirelComputerUseConfig.apply": "(mutate_env: bool) -> None",
        "MirelComputerUseConfig.resolved_agents_max_steps": "() -> int",
        "MirelComputerUseConfig.stuck_patterns": "() -> list[str]",
    },
    "mirel_computer_use.errors": {
        "TaskError.__init__": "(*args: object, resume_token: ResumeToken | None)",
    },
    "mirel_computer_use.observability.logging": {
        "get_logger": "(component: str) -> Any",
        "configure_logging": "() -> None",
    },
    "mirel_computer_use.observability.metrics": {
        "init_metrics": "() -> None",
        "record_session_duration": "(terminal_status: str) -> None",
        "record_provision_seconds": "() -> None",
        "inc_active_sandboxes": "(delta: int) -> None",
        "record_step_count": "(count: int, terminal_status: str) -> None",
        "record_step_duration": "() -> None",
        "record_artifact_upload": "() -> None",
        "inc_artifact_upload_failure": "() -> None",
        "record_recording_status": "(status: str) -> None",
        "record_takeover_duration": "() -> None",
        "record_snapshot_seconds": "() -> None",
        "record_resume_seconds": "() -> None",
        "inc_model_drift": "(token_model: str, config_model: str) -> None",
        "inc_snapshot_gc": "(target: str) -> None",
        "inc_snapshot_failure": "() -> None",
        "record_snapshot_history_bytes": "(size_bytes: int) -> None",
    },
    "mirel_computer_use.observability.retries": {
        "logger": "logging.Logger",
        "retry_provision": "() -> Callable[[Callable[..., Awaitable[Any]]], Callable[..., Awaitable[Any]]]",
        "retry_artifact": "() -> Callable[[Callable[..., Awaitable[Any]]], Callable[..., Awaitable[Any]]]",
        "retry_desktop": "() -> Callable[[Callable[..., Awaitable[Any]]], Callable[..., Awaitable[Any]]]",
    },
    "mirel_computer_use.observability.tracing": {
        "init_tracing": "() -> None",
        "start_span": "(**attrs: Any) -> AbstractContextManager[Any]",
    },
    "mirel_computer_use.recording": {
        "is_playwright_available": "() -> bool",
        "is_pillow_available": "() -> bool",
        "PlaywrightRecorder.start": "(novnc_url: str, width: int, height: int) -> None",
        "PlaywrightRecorder.stop": "() -> tuple[bytes, str] | None",
        "PlaywrightRecorder.stop_best_effort": "() -> tuple[bytes, str] | None",
        "PlaywrightRecorder.cut_short": "str | None",
        "ScreenshotStitcher.stitch": "(screenshots: Sequence[str | bytes], frame_duration_ms: int) -> tuple[bytes, str] | None",
    },
    "mirel_computer_use.registry": {
        "ProviderRegistry.register_agent": "(factory: Callable[[MirelComputerUseConfig], BaseAgent]) -> None",
        "ProviderRegistry.register_sandbox": "(factory: Callable[[MirelComputerUseConfig], BaseSandbox]) -> None",
        "ProviderRegistry.register_artifact": "(factory: Callable[[MirelComputerUseConfig], BaseArtifact]) -> None",
        "ProviderRegistry.resolve_agent": "() -> BaseAgent",
        "ProviderRegistry.resolve_sandbox": "() -> BaseSandbox",
        "ProviderRegistry.resolve_artifact": "() -> BaseArtifact",
        "get_registry": "() -> ProviderRegistry",
        "register_agent": "(factory: Callable[[MirelComputerUseConfig], BaseAgent]) -> None",
        "register_sandbox": "(factory: Callable[[MirelComputerUseConfig], BaseSandbox]) -> None",
        "register_artifact": "(factory: Callable[[MirelComputerUseConfig], BaseArtifact]) -> None",
    },
    "mirel_computer_use.sandbox.base": {
        "describe_exception": "(exc: BaseException, op: str, url: str | None) -> str",
        "BaseSandbox.deletes_snapshots": "bool",
        "BaseSandbox.model_dump": "() -> dict[str, str]",
        "BaseSandbox.provision": "() -> None",
        "BaseSandbox.destroy": "() -> None",
        "BaseSandbox.supports_persistence": "bool",
        "BaseSandbox.sandbox_id": "str | None",
        "BaseSandbox.snapshot": "() -> str",
        "BaseSandbox.resume_from": "() -> None",
        "BaseSandbox.delete_snapshot": "() -> None",
        "BaseSandbox.is_snapshot": "() -> bool | None",
        "BaseSandbox.release_ref": "() -> None",
        "BaseSandbox.get_environment": "() -> str",
        "BaseSandbox.get_dimensions": "() -> tuple[int, int]",
        "BaseSandbox.screenshot": "(text: str | None) -> str",
        "BaseSandbox.click": "(button: str) -> None",
        "BaseSandbox.double_click": "() -> None",
        "BaseSandbox.right_click": "() -> None",
        "BaseSandbox.scroll": "(scroll_x: int, scroll_y: int) -> None",
        "BaseSandbox.type": "(text: str) -> None",
        "BaseSandbox.keypress": "(keys: str | list[str]) -> None",
        "BaseSandbox.move": "() -> None",
        "BaseSandbox.drag": "(path: list[dict[str, int]]) -> None",
        "BaseSandbox.wait": "(ms: int) -> None",
        "BaseSandbox.left_mouse_down": "(x: int | None, y: int | None) -> None",
        "BaseSandbox.left_mouse_up": "(x: int | None, y: int | None) -> None",
        "BaseSandbox.get_current_url": "() -> str",
        "BaseSandbox.stream_url": "str | None",
        "BaseSandbox.wait_for_stream_ready": "(poll_timeout: float) -> bool",
        "BaseSandbox.read_file": "() -> bytes",
        "BaseSandbox.write_file": "() -> None",
        "BaseSandbox.run_command": "(cmd: str) -> str",
        "BaseSandbox.get_cursor_position": "() -> tuple[int, int]",
        "BaseSandbox.extra_tools": "() -> list[Any]",
        "BaseSandbox.describe_failure": "(error: BaseException) -> str | None",
        "BaseSandbox._destroy_at_exit": "(timeout: float) -> None",
        "BaseSandbox._delete_snapshot_at_exit": "(timeout: float) -> None",
    },
    "mirel_computer_use.sandbox.e2b": {
        "logger": "Any",
    },
    "mirel_computer_use.sandbox.opensandbox": {
        "logger": "Any",
        "OpenSandboxComputer.steady_state_degraded": "bool",
    },
    "mirel_computer_use.session.accessor": {
        "logger": "logging.Logger",
        "TaskAccessor.create": "() -> Task",
        "TaskAccessor.run": "() -> TaskResult",
        "TaskAccessor.wait": "() -> TaskResult",
        "TaskAccessor.get": "() -> Task",
        "TaskAccessor.cancel": "() -> None",
        "StreamAccessor.task": "() -> _TaskEvents",
        "_TaskEvents.__aiter__": "() -> _TaskEvents",
        "_TaskEvents.__anext__": "() -> TaskEvent",
        "_TaskEvents.aclose": "() -> None",
        "DesktopAccessor.move": "() -> None",
        "DesktopAccessor.click": "(button: str, count: int) -> None",
        "DesktopAccessor.drag": "(from_: tuple[int, int], to: tuple[int, int]) -> None",
        "DesktopAccessor.scroll": "(direction: str, count: int, at: tuple[int, int] | None) -> None",
        "DesktopAccessor.type": "(text: str) -> None",
        "DesktopAccessor.keys": "(key_combo: str | list[str]) -> None",
        "DesktopAccessor.screenshot": "() -> bytes",
        "DesktopAccessor.cursor": "() -> tuple[int, int]",
        "DesktopAccessor.read_file": "() -> bytes",
        "DesktopAccessor.write_file": "() -> None",
        "DesktopAccessor.wait": "(duration_ms: int) -> None",
        "SandboxAccessor.stream_url": "str | None",
        "SandboxAccessor.degraded": "bool",
        "SandboxAccessor.prepare": "() -> None",
        "SandboxAccessor.snapshot": "() -> ResumeToken",
        "SandboxAccessor.checkpoint": "(label: str) -> None",
        "SandboxAccessor.get_checkpoint": "(label: str) -> bytes | None",
        "SandboxAccessor.upload_screenshot": "(label: str | None) -> str",
        "SandboxAccessor.reset": "() -> None",
        "SandboxAccessor.cleanup": "() -> None",
        "TakeoverAccessor.vnc_url": "str | None",
        "TakeoverAccessor.state": "TakeoverState",
        "TakeoverAccessor.start": "() -> TakeoverContext",
        "TakeoverAccessor.resume": "() -> None",
    },
    "mirel_computer_use.session.manager": {
        "logger": "Any",
        "SessionManager.create": "() -> Session",
        "SessionManager.register_task": "() -> None",
        "SessionManager.unregister_task": "() -> None",
        "SessionManager.release": "() -> None",
        "SessionManager.release_all": "() -> None",
        "SessionManager.takeover_start": "() -> TakeoverContext",
        "SessionManager.takeover_mark_paused": "() -> None",
        "SessionManager.takeover_resume": "() -> None",
    },
    "mirel_computer_use.session.session": {
        "Session.__init__": "(runner: AgentRunner, artifact_store: BaseArtifact, session_manager: SessionManager)",
        "Session.__aenter__": "() -> Session",
        "Session.__aexit__": "() -> Literal[False]",
        "Session.task": "TaskAccessor",
        "Session.desktop": "DesktopAccessor",
        "Session.sandbox": "SandboxAccessor",
        "Session.stream": "StreamAccessor",
        "Session.takeover": "TakeoverAccessor",
    },
    "mirel_computer_use.session.state": {
        "VALID_TRANSITIONS": "Mapping[SessionState, frozenset[SessionState]]",
        "transition": "(current: SessionState, next_state: SessionState) -> SessionState",
    },
    "mirel_computer_use.stream.client": {
        "logger": "Any",
        "StreamClient.__init__": (
            "(queue: asyncio.Queue[TaskEvent], agent_task: asyncio.Task[None] | None, "
            "cleanup: Callable[[], Awaitable[ResumeToken | None]], timeout: float, stream_url: str | None, "
            "task_id: str | None, on_step_completed: Callable[[TaskEvent], Awaitable[object]] | None, "
            "on_task_ending: Callable[[TaskEvent], Awaitable[TaskEvent]] | None, "
            "on_takeover_event: Callable[[TaskEvent], Awaitable[object]] | None)"
        ),
        "StreamClient.__aiter__": "() -> StreamClient",
        "StreamClient.__anext__": "() -> TaskEvent",
        "StreamClient.aclose": "() -> None",
        "StreamClient.__aenter__": "() -> StreamClient",
        "StreamClient.__aexit__": "() -> Literal[False]",
        "StreamClient.__del__": "() -> None",
        "StreamClient.try_put_screenshot": "(queue: asyncio.Queue[TaskEvent], event: TaskEvent) -> None",
        "StreamClient.stream_url": "str | None",
        "StreamClient.task_id": "str | None",
        "StreamClient.resume_token": "ResumeToken | None",
    },
    "mirel_computer_use.types": {
        "SandboxDisposition.coerce": "(value: SandboxDisposition | str) -> SandboxDisposition",
        "ResumeToken": {
            "provider": "str",
            "sandbox_ref": "str",
            "ref_kind": "str",
            "dimensions": "tuple[int, int]",
            "history_ref": "str | None",
            "model": "str",
            "created_at": "datetime",
            "schema_version": "int",
        },
        "ResumeToken.to_dict": "() -> dict[str, Any]",
        "ResumeToken.to_json": "() -> str",
        "ResumeToken.from_dict": "(data: Mapping[str, Any]) -> ResumeToken",
        "ResumeToken.from_json": "(raw: str | bytes) -> ResumeToken",
        "ResumeToken.coerce": "(value: ResumeToken | Mapping[str, Any] | str) -> ResumeToken",
        "TaskEvent": {
            "event_type": "str",
            "task_id": "str",
            "timestamp": "datetime",
            "prompt": "str | None",
            "step_index": "int | None",
            "action": "ActionDetail | None",
            "reasoning": "str | None",
            "message": "str | None",
            "screenshot_b64": "str | None",
            "result": "TaskResult | None",
            "error": "str | None",
            "stream_url": "str | None",
            "reason": "str | None",
            "tokens_in": "int | None",
            "tokens_out": "int | None",
            "cost": "float | None",
        },
        "TaskResult": {
            "task_id": "str",
            "status": "str",
            "output": "str | None",
            "steps": "list[TaskEvent]",
            "error": "str | None",
            "stream_url": "str | None",
            "screenshot_urls": "list[str]",
            "file_urls": "dict[str, str]",
            "recording_url": "str | None",
            "recording_status": "str",
            "metadata": "dict[str, Any]",
            "resume_token": "ResumeToken | None",
        },
        "ActionDetail": {
            "type": "str",
            "coordinate": "tuple[int, int] | None",
            "text": "str | None",
            "key": "str | None",
            "direction": "str | None",
            "amount": "int | None",
            "raw": "dict[str, Any] | None",
        },
        "File": {"path": "str", "data": "bytes"},
        "Task": {"task_id": "str", "prompt": "str", "status": "str"},
        "TakeoverContext": {"task_id": "str", "reason": "str", "vnc_url": "str", "last_message": "str"},
        "TakeoverResponse": {"resume": "bool", "message": "str | None"},
        "AgentSession": {"session_id": "str", "task_id": "str", "prompt": "str", "model": "str"},
        "RunContext": {
            "session": "AgentSession",
            "sandbox": "BaseSandbox",
            "event_queue": "asyncio.Queue[TaskEvent]",
            "cancel_event": "asyncio.Event",
            "resume_event": "asyncio.Event",
            "paused_event": "asyncio.Event",
            "handoff_message": "str | None",
            "noop_count": "int",
            "retrieve_files": "list[str]",
            "_last_message": "str | None",
            "_pending_takeover_reason": "str | None",
            "_resume_history": "list[dict[str, Any]] | None",
            "_captured_history": "list[dict[str, Any]] | None",
            "_auto_resume": "bool",
            "_failure": "BaseException | None",
            "_desktop_released": "str | None",
        },
    },
}
