// PyJob: the read-only snapshot of a job handed to Python.
#pragma once

#include <Python.h>

#include <vector>

#include "kestal/model/job.hpp"
#include "pyhelpers.hpp"

namespace kestal::py {

struct ModuleState;

struct JobObject {
  PyObject_HEAD
  BorrowCounter borrow;
  Job job;
};

PyType_Spec* job_type_spec();

// A new PyJob owning the record (moved in); null with the exception set.
PyObject* wrap_job(ModuleState* st, Job&& job);
// A list of PyJob, one per record, in order.
PyObject* wrap_jobs(ModuleState* st, std::vector<Job>&& jobs);

}  // namespace kestal::py
