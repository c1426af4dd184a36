import importlib
import inspect

import pytest

import kestal._kestal as k

# The module's attributes in the order they are added; classes of later
# subsystems take their place in this list as they land.
EXPECTED_ALL = [
    "_init_brane_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "CAP_STEPS",
    "CAP_LEASE",
    "PyQueue",
    "PyJob",
    "PyTaskConfig",
    "StepSession",
    "StepDecision",
    "StepSleepOutcome",
    "WorkerSteps",
    "AttachedSteps",
    "derive_step_key",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]


def test_all_lists_the_attributes_in_order():
    assert k.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(k, name)


def test_module_constants():
    assert k.WORKER_PROTOCOL_VERSION == 1 and type(k.WORKER_PROTOCOL_VERSION) is int
    assert (k.CAP_STEPS, k.CAP_LEASE) == ("steps", "lease")


def test_module_reload_runs_exec_step_again():
    # Multi-phase initialisation: a fresh module object gets its own attributes.
    again = importlib.reload(k)
    assert again.WORKER_PROTOCOL_VERSION == 1
    assert again.__all__ == EXPECTED_ALL


def test_reserved_setting_prefixes_is_a_fresh_list_each_call():
    first = k.reserved_setting_prefixes()
    assert first == ["auth:", "contract:", "middleware:disabled:", "retention:", "kestal.webhooks", "webhook:",
                     "webhooks:"]
    first.clear()
    assert len(k.reserved_setting_prefixes()) == 7


def test_init_brane_logging_is_idempotent():
    assert k._init_brane_logging() is None
    assert k._init_brane_logging() is None


def test_pyjob_has_no_constructor_and_pyqueue_has_one():
    with pytest.raises(TypeError):
        k.PyJob()
    assert k.PyQueue.__name__ == "PyQueue"
    assert k.PyQueue.__doc__.startswith("The core queue engine exposed to Python.")
    assert k.PyJob.__doc__ == "Python-visible handle to a queued job."


def test_class_text_signature():
    sig = inspect.signature(k.PyQueue)
    params = list(sig.parameters.values())
    assert [p.name for p in params][:3] == ["db_path", "workers", "default_retry"]
    assert params[0].default == ".kestal/kestal.db"
    assert sig.parameters["auto_migrate"].default is True
    assert sig.parameters["busy_timeout"].default is None
    assert len(params) == 21


# Every PyQueue method with its text signature (without $self).
METHOD_SIGNATURES = {
    "run_worker": "(task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, worker_id=None, "
                  "resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, app_path=None, "
                  "mesh_config=None)",
    "worker_heartbeat": "(worker_id, resource_health=None)",
    "set_worker_status": "(worker_id, status)",
    "min_contract": "()",
    "set_min_contract": "(level)",
    "begin_run": "()",
    "end_run": "()",
    "request_shutdown": "()",
    "migrate": "()",
    "is_migrated": "()",
    "enqueue": "(task_name, payload, queue='default', priority=None, delay_seconds=None, max_retries=None, "
               "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, "
               "result_ttl=None, debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, "
               "debounce_replace_payload=False, debounce_max_pending=None)",
    "enqueue_batch": "(task_names, payloads, queues=None, priorities=None, max_retries_list=None, timeouts=None, "
                     "delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
                     "expires_list=None, result_ttl_list=None)",
    "get_job": "(job_id)",
    "cancel_job": "(job_id)",
    "request_cancel": "(job_id)",
    "is_cancel_requested": "(job_id)",
    "get_dependencies": "(job_id)",
    "get_dependents": "(job_id)",
    "update_progress": "(job_id, progress)",
    "stats": "()",
    "stats_by_queue": "(queue_name)",
    "stats_all_queues": "()",
    "count_pending_by_queue": "(queue_name)",
    "list_jobs": "(status=None, queue=None, task_name=None, limit=50, offset=0, namespace=None)",
    "list_jobs_filtered": "(status=None, queue=None, task_name=None, metadata_like=None, error_like=None, "
                          "created_after=None, created_before=None, limit=50, offset=0, namespace=None)",
    "list_jobs_after": "(status=None, queue=None, task_name=None, limit=50, after=None, namespace=None)",
    "list_jobs_filtered_after": "(status=None, queue=None, task_name=None, metadata_like=None, error_like=None, "
                                "created_after=None, created_before=None, limit=50, after=None, namespace=None)",
    "list_archived": "(limit=50, offset=0)",
    "list_archived_after": "(limit=50, after=None)",
    "pause_queue": "(queue_name)",
    "resume_queue": "(queue_name)",
    "list_paused_queues": "()",
    "purge_queue": "(queue_name)",
    "revoke_task": "(task_name)",
    "get_setting": "(key)",
    "set_setting": "(key, value)",
    "set_setting_if": "(key, expected, value)",
    "delete_setting": "(key)",
    "list_settings": "()",
    "register_periodic": "(name, task_name, cron_expr, args=None, kwargs=None, queue='default', timezone=None)",
    "list_periodic": "()",
    "pause_periodic": "(name)",
    "resume_periodic": "(name)",
    "delete_periodic": "(name)",
    "dead_letters": "(limit=10, offset=0)",
    "dead_letters_after": "(limit=10, after=None)",
    "dead_letters_by_task": "(task_name, limit=10, offset=0)",
    "retry_dead": "(dead_id)",
    "delete_dead": "(dead_id)",
    "purge_dead": "(older_than_seconds)",
    "purge_dead_by_task": "(task_name)",
    "requeue_job": "(job_id)",
    "replay_job": "(job_id)",
    "get_replay_history": "(job_id)",
    "purge_completed": "(older_than_seconds)",
    "archive_old_jobs": "(older_than_seconds)",
    "get_job_errors": "(job_id)",
    "get_metrics": "(task_name=None, since_seconds=3600)",
    "write_task_log": "(job_id, task_name, level, message, extra=None)",
    "get_task_logs": "(job_id)",
    "query_task_logs": "(task_name=None, level=None, since_seconds=3600, limit=100)",
    "acquire_lock": "(lock_name, owner_id, ttl_ms=30000)",
    "extend_lock": "(lock_name, owner_id, ttl_ms=30000)",
    "release_lock": "(lock_name, owner_id)",
    "get_lock_info": "(lock_name)",
    "list_workers": "()",
    "list_circuit_breakers": "()",
    "dry_run_retention": "(retention=None)",
    "effective_retention": "()",
    "register_subscription": "(topic, subscription_name, task_name, queue='default', durable=True, "
                             "owner_worker_id=None, priority=None, max_retries=None, timeout_ms=None, mode='fanout')",
    "list_subscriptions": "(topic=None)",
    "unsubscribe": "(topic, subscription_name)",
    "set_subscription_active": "(topic, subscription_name, active)",
    "topic_backlog_stats": "()",
    "read_topic_messages": "(topic, subscription_name, limit)",
    "ack_topic_cursor": "(topic, subscription_name, cursor)",
    "lease_topic_messages": "(topic, subscription_name, limit, visibility_ms)",
    "ack_message": "(topic, subscription_name, message_id)",
    "nack_message": "(topic, subscription_name, message_id)",
    "topic_log_stats": "()",
    "declare_topic": "(name, mode, retention_ms=None)",
    "list_declared_topics": "()",
    "reap_ephemeral_subscriptions": "(worker_id=None)",
    "publish": "(topic, payload, idempotency_key=None, metadata=None, notes=None, priority=None, "
               "delay_seconds=None, max_retries=None, timeout=None, expires=None, result_ttl=None)",
    "supports_steps": "()",
    "inherited_worker_steps": "()",
    "submit_workflow": "(name, version, dag_bytes, step_metadata_json, node_payloads, queue_default='default', "
                       "params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, "
                       "cache_hit_nodes=None)",
    "mark_workflow_node_result": "(job_id, succeeded, error=None, skip_cascade=False, result_hash=None)",
    "finalize_run_if_terminal": "(run_id)",
    "set_workflow_run_completed_with_failures": "(run_id)",
    "set_workflow_node_running": "(run_id, node_name)",
    "fail_workflow_node": "(run_id, node_name, error)",
    "skip_workflow_node": "(run_id, node_name)",
    "expand_fan_out": "(run_id, parent_node_name, child_names, child_payloads, task_name, queue, max_retries, "
                      "timeout_ms, priority)",
    "check_fan_out_completion": "(run_id, parent_node_name)",
    "set_workflow_node_fan_out_count": "(run_id, node_name, count)",
    "resolve_workflow_gate": "(run_id, node_name, approved, error=None)",
    "set_workflow_node_waiting_approval": "(run_id, node_name)",
    "create_deferred_job": "(run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, priority)",
    "set_workflow_run_compensating": "(run_id)",
    "set_workflow_run_compensated": "(run_id, completed_at)",
    "set_workflow_run_compensation_failed": "(run_id, completed_at, error=None)",
    "set_workflow_node_compensation_job": "(run_id, node_name, compensation_job_id, started_at)",
    "set_workflow_node_compensated": "(run_id, node_name, completed_at)",
    "set_workflow_node_compensation_failed": "(run_id, node_name, error, completed_at)",
    "cancel_workflow_run": "(run_id)",
    "get_child_workflow_runs": "(parent_run_id)",
    "get_workflow_run_status": "(run_id)",
    "get_workflow_run_detail": "(run_id)",
    "list_workflow_runs": "(definition_name=None, state=None, limit=50, offset=0)",
    "list_workflow_runs_after": "(definition_name=None, state=None, limit=50, after=None)",
    "get_workflow_definition_dag": "(run_id)",
    "get_base_run_node_data": "(base_run_id)",
}


def test_every_public_method_has_a_listed_signature():
    public = {n for n in dir(k.PyQueue) if not n.startswith("_")}
    assert public == set(METHOD_SIGNATURES)


@pytest.mark.parametrize("name,expected", sorted(METHOD_SIGNATURES.items()))
def test_method_text_signature(name, expected):
    with_self = "(self, /)" if expected == "()" else "(self, /, " + expected[1:]
    assert str(inspect.signature(getattr(k.PyQueue, name))) == with_self


@pytest.mark.parametrize("fn,expected", [
    (k._init_brane_logging, "()"),
    (k.reserved_setting_prefixes, "()"),
    (k.derive_step_key, "(name, key=None, occurrence=0)"),
])
def test_function_text_signature(fn, expected):
    assert str(inspect.signature(fn)) == expected


# Binding errors name a method by its class, as CPython names methods; a
# constructor or a module function by its own name. The rest of each text is
# the parser's.
@pytest.mark.parametrize("call,text", [
    (lambda q: q.cancel_workflow_run(), "PyQueue.cancel_workflow_run() missing required argument 'run_id' (pos 1)"),
    (lambda q: q.get_job("a", job_id="b"), "PyQueue.get_job() got multiple values for argument 'job_id'"),
    (lambda q: q.get_job("a", nope=1), "PyQueue.get_job() got an unexpected keyword argument 'nope'"),
    (lambda q: q.min_contract(1), "PyQueue.min_contract() takes at most 0 positional arguments (1 given)"),
    (lambda q: q.min_contract(level=2), "PyQueue.min_contract() got an unexpected keyword argument 'level'"),
    (lambda q: k.PyWorkflowBuilder().add_step(), "PyWorkflowBuilder.add_step() missing required argument 'name' (pos 1)"),
    (lambda q: k.PyQueue(nope=1), "PyQueue() got an unexpected keyword argument 'nope'"),
    (lambda q: k.derive_step_key(), "derive_step_key() missing required argument 'name' (pos 1)"),
])
def test_argument_errors_name_the_method(tmp_path, call, text):
    q = k.PyQueue(db_path=str(tmp_path / "k.db"))
    with pytest.raises(TypeError) as e:
        call(q)
    assert str(e.value) == text


def test_run_worker_conversion_names_the_argument(tmp_path):
    q = k.PyQueue(db_path=str(tmp_path / "k.db"))
    for args, name in [(({}, "x"), "task_configs"), (({}, ["x"]), "task_configs"), (({}, [], "default"), "queues")]:
        with pytest.raises(TypeError) as e:
            q.run_worker(*args)
        assert e.value.__notes__ == [f"while processing '{name}'"], args
