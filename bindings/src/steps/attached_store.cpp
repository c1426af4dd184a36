#include "steps/attached_store.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kestal/model/step_ack_failure.hpp"
#include "kestal/protocol/step_snapshot.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

namespace {

// Holds the interpreter lock for its lifetime, whether or not the calling
// thread held it before.
class WithGil {
 public:
  WithGil() : state_(PyGILState_Ensure()) {}
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;
  ~WithGil() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// The text of the exception being raised (cleared).
std::string pending_error_text() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
  Ref text = value ? Ref::steal(PyObject_Str(value.get())) : Ref();
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  std::string out = utf8 ? utf8 : "unknown error";
  PyErr_Clear();
  return out;
}

// One field of the relay's answer: a mapping's item or an attribute; null
// (no exception) when absent.
Ref answer_field(PyObject* answer, const char* name) {
  PyObject* found = nullptr;
  if (PyDict_Check(answer)) {
    found = PyDict_GetItemString(answer, name);
    return Ref::borrow(found);
  }
  Ref got = Ref::steal(PyObject_GetAttrString(answer, name));
  if (!got) PyErr_Clear();
  return got;
}

struct Ack {
  bool ok = false;
  bool already = false;
  std::optional<std::int64_t> wake_at;
  std::optional<std::string> error;
  StepAckFailure failure = StepAckFailure::Retryable;
};

// Reads ok, already, wake_at, error and failure; an answer that does not
// read is described in `why`.
bool read_ack(PyObject* answer, Ack& ack, std::string& why) {
  Ref ok = answer_field(answer, "ok");
  if (!ok || !PyBool_Check(ok.get())) return why = "'ok' must be a bool", false;
  ack.ok = ok.get() == Py_True;
  Ref already = answer_field(answer, "already");
  if (already && already.get() != Py_None) {
    if (!PyBool_Check(already.get())) return why = "'already' must be a bool", false;
    ack.already = already.get() == Py_True;
  }
  Ref wake = answer_field(answer, "wake_at");
  if (wake && wake.get() != Py_None) {
    int over = 0;
    const long long at = PyLong_Check(wake.get()) ? PyLong_AsLongLongAndOverflow(wake.get(), &over) : 0;
    if (!PyLong_Check(wake.get()) || over || (at == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return why = "'wake_at' must be an int of 64 bits", false;
    }
    ack.wake_at = at;
  }
  Ref error = answer_field(answer, "error");
  if (error && error.get() != Py_None) {
    const char* text = PyUnicode_Check(error.get()) ? PyUnicode_AsUTF8(error.get()) : nullptr;
    if (!text) {
      PyErr_Clear();
      return why = "'error' must be a str", false;
    }
    ack.error = text;
  }
  Ref failure = answer_field(answer, "failure");
  if (failure && failure.get() != Py_None) {
    const char* text = PyUnicode_Check(failure.get()) ? PyUnicode_AsUTF8(failure.get()) : nullptr;
    if (!text) {
      PyErr_Clear();
      return why = "'failure' must be a str", false;
    }
    auto parsed = step_ack_failure_from_name(text);
    if (!parsed) return why = parsed.error().render(), false;
    ack.failure = *parsed;
  }
  return true;
}

// Calls relay.commit(job_id, seq, step_key, kind, wake_at, result) with the
// interpreter lock taken for the call.
Result<Ack> commit_via_executor(PyObject* relay, const StepWrite& w, std::optional<std::int64_t> wake_at) {
  WithGil gil;
  const std::string_view kind = step_kind_text(w.kind);
  // An empty result still travels as bytes (a null buffer would read as None).
  const char* data = w.result && !w.result->empty() ? reinterpret_cast<const char*>(w.result->data()) : "";
  Ref result = Ref::steal(PyBytes_FromStringAndSize(data, w.result ? static_cast<Py_ssize_t>(w.result->size()) : 0));
  Ref wake = wake_at ? Ref::steal(PyLong_FromLongLong(*wake_at)) : Ref::borrow(Py_None);
  Ref answer = result && wake ? Ref::steal(PyObject_CallMethod(relay, "commit", "s#is#s#OO", w.job_id.data(),
                                                               static_cast<Py_ssize_t>(w.job_id.size()),
                                                               static_cast<int>(w.position), w.step_key.data(),
                                                               static_cast<Py_ssize_t>(w.step_key.size()), kind.data(),
                                                               static_cast<Py_ssize_t>(kind.size()), wake.get(),
                                                               result.get()))
                              : Ref();
  if (!answer)
    return std::unexpected(CoreError::other(fmt::format("step '{}' of job {} could not be committed through the executor: {}",
                                                        w.step_key, w.job_id, pending_error_text())));
  Ack ack;
  std::string why;
  if (!read_ack(answer.get(), ack, why))
    return std::unexpected(CoreError::other(fmt::format("the executor returned an unreadable step ack: {}", why)));
  if (!ack.ok) return std::unexpected(step_ack_error(w.job_id, ack.error ? &*ack.error : nullptr, ack.failure));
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
  return SleepCommit{ack.already, ack.wake_at.value_or(deadline)};
}

}  // namespace kestal::py
