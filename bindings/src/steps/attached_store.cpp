#include "steps/attached_store.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "kestal/model/step_ack_failure.hpp"
#include "kestal/protocol/step_snapshot.hpp"
#include "pyhelpers.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py {

namespace {

// One field of the relay's answer, read by subscription so that any mapping
// will do; null (no exception) when absent or when the lookup raised.
Ref answer_field(PyObject* answer, const char* name) {
  if (PyDict_Check(answer)) return Ref::borrow(PyDict_GetItemString(answer, name));
  Ref got = Ref::steal(PyMapping_GetItemString(answer, name));
  if (!got) PyErr_Clear();
  return got;
}

// A field that is missing or None reads as absent.
bool absent(const Ref& v) { return !v || v.get() == Py_None; }

struct Ack {
  bool ok = false;
  bool already = false;
  std::optional<std::int64_t> wake_at;
  std::optional<std::string> error;
  // Absent when the answer names none, or a failure this build does not know.
  std::optional<StepAckFailure> failure;
};

// Reads ok, already, wake_at, error and failure in that order; a field of the
// wrong type stops the reading, described in `why`.
bool read_ack(PyObject* answer, Ack& ack, std::string& why) {
  Ref ok = answer_field(answer, "ok");
  if (!absent(ok)) {
    if (!PyBool_Check(ok.get())) return why = "'ok' must be a bool", false;
    ack.ok = ok.get() == Py_True;
  }
  Ref already = answer_field(answer, "already");
  if (!absent(already)) {
    if (!PyBool_Check(already.get())) return why = "'already' must be a bool", false;
    ack.already = already.get() == Py_True;
  }
  Ref wake = answer_field(answer, "wake_at");
  if (!absent(wake)) {
    int over = 0;
    const long long at = PyLong_Check(wake.get()) ? PyLong_AsLongLongAndOverflow(wake.get(), &over) : 0;
    if (!PyLong_Check(wake.get()) || over || (at == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return why = "'wake_at' must be an int of 64 bits", false;
    }
    ack.wake_at = at;
  }
  Ref error = answer_field(answer, "error");
  if (!absent(error)) {
    const char* text = PyUnicode_Check(error.get()) ? PyUnicode_AsUTF8(error.get()) : nullptr;
    if (!text) {
      PyErr_Clear();
      return why = "'error' must be a str", false;
    }
    ack.error = text;
  }
  Ref failure = answer_field(answer, "failure");
  if (!absent(failure)) {
    const char* text = PyUnicode_Check(failure.get()) ? PyUnicode_AsUTF8(failure.get()) : nullptr;
    if (!text) {
      PyErr_Clear();
      return why = "'failure' must be a str", false;
    }
    // A failure class of a newer scheduler reads as none: the refusal still
    // carries the relay's own text.
    if (auto parsed = step_ack_failure_from_name(text)) ack.failure = *parsed;
  }
  return true;
}

// Calls relay.commit(job_id, seq, step_key, kind, wake_at, result) with the
// interpreter lock taken for the call; a refused commit is the step
// acknowledgement's error.
Result<Ack> commit_via_executor(PyObject* relay, const StepWrite& w, std::optional<std::int64_t> wake_at) {
  WithGil gil;
  const std::string_view kind = step_kind_text(w.kind);
  // An empty result still travels as bytes (a null buffer would read as None).
  const char* data = w.result && !w.result->empty() ? reinterpret_cast<const char*>(w.result->data()) : "";
  Ref result = Ref::steal(PyBytes_FromStringAndSize(data, w.result ? static_cast<Py_ssize_t>(w.result->size()) : 0));
  Ref wake = wake_at ? Ref::steal(PyLong_FromLongLong(*wake_at)) : Ref::borrow(Py_None);
  Ref answer = result && wake ? Ref::steal(calling_python([&] {
    return PyObject_CallMethod(relay, "commit", "s#is#s#OO", w.job_id.data(), static_cast<Py_ssize_t>(w.job_id.size()),
                               static_cast<int>(w.position), w.step_key.data(),
                               static_cast<Py_ssize_t>(w.step_key.size()), kind.data(),
                               static_cast<Py_ssize_t>(kind.size()), wake.get(), result.get());
  }))
                              : Ref();
  if (!answer)
    return std::unexpected(CoreError::other(fmt::format("step '{}' of job {} could not be committed through the executor: {}",
                                                        w.step_key, w.job_id, worker::fetch_error_display())));
  Ack ack;
  std::string why;
  if (!read_ack(answer.get(), ack, why))
    return std::unexpected(CoreError::other(fmt::format("the executor returned an unreadable step ack: {}", why)));
  if (!ack.ok)
    return std::unexpected(step_ack_error(w.job_id, ack.error ? &*ack.error : nullptr,
                                          ack.failure.value_or(StepAckFailure::Retryable)));
  return ack;
}

}  // namespace

AttachedStepStore::AttachedStepStore(PyObject* relay, std::shared_ptr<const Bytes> snapshot)
    : relay_(Py_NewRef(relay)), snapshot_(std::move(snapshot)) {}

AttachedStepStore::~AttachedStepStore() {
  WithGil gil;
  Py_DECREF(relay_);
}

Result<std::vector<StoredStep>> AttachedStepStore::load_steps(std::string_view job_id,
                                                              const std::optional<std::string>&) {
  if (!snapshot_ || snapshot_->empty()) return std::vector<StoredStep>{};
  const std::string_view text(reinterpret_cast<const char*>(snapshot_->data()), snapshot_->size());
  return protocol::decode_step_snapshot(job_id, text);
}

Result<bool> AttachedStepStore::commit_step(const StepWrite& write, const StepLimits&,
                                            const std::optional<std::string>&) {
  KESTAL_TRY_ASSIGN(const Ack ack, commit_via_executor(relay_, write, std::nullopt));
  return ack.already;
}

Result<SleepCommit> AttachedStepStore::commit_sleep_step(const StepWrite& write, std::int64_t deadline,
                                                         const StepLimits&, const std::optional<std::string>&) {
  KESTAL_TRY_ASSIGN(const Ack ack, commit_via_executor(relay_, write, deadline));
  // The settled deadline is the scheduler's to give (on a replay it is the
  // first attempt's, not this one's); an answer without one settles nothing.
  if (!ack.wake_at)
    return std::unexpected(
        CoreError::other(fmt::format("the sleep of job {} was acknowledged without a deadline", write.job_id)));
  return SleepCommit{ack.already, *ack.wake_at};
}

}  // namespace kestal::py
