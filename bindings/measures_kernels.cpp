// The extension module varnett.measures._kernels: the inner loops of the intensity measures
// that NumPy cannot run fast enough, the oscillator recursions and the peaks of rotated
// responses.
//
// Notation: a ground acceleration sampled at a constant interval; x the relative displacement of
// a linear oscillator; the state (x, x') advances over one step by the exact solution for input
// linear between samples, s1 = A s0 + p a0 + q a1 (Nigam & Jennings), whose eight coefficients
// are computed by the caller (varnett.measures.amplitudes) from a matrix exponential. A rotated
// horizontal is x(theta) = x_E sin(theta) + x_N cos(theta), theta = 180 k / n_angle degrees.
//
// The functions take float64 C-contiguous arrays, release the interpreter lock while they
// compute, and allocate nothing that outlives the call. Their callers are the package's own
// Python functions, which check units and shapes; the checks here only keep memory safe.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <numbers>
#include <vector>

namespace {

// Relative margin under the lower bound of the rotated peaks below which a sample cannot be the
// peak at any angle: |x_E s + x_N c| may exceed |(x_E, x_N)| by a few rounding errors only, so
// 1e-9 keeps the result identical to a brute-force maximum over every sample.
constexpr double kBoundMargin = 1e-9;

struct Step {
  double a00, a01, a10, a11, p0, p1, q0, q1;
};

// Peak |x| of two oscillators (or one, given twice) on one record, at rest at the first sample;
// two independent recursions in one loop keep the processor busy while each waits on its own
// previous step.
void peak_pair(const double* a, std::ptrdiff_t n, const Step& s, const Step& t, double& peak_s,
               double& peak_t) {
  double d1 = 0.0, v1 = 0.0, d2 = 0.0, v2 = 0.0, m1 = 0.0, m2 = 0.0;
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const double e1 = s.a00 * d1 + s.a01 * v1 + s.p0 * a[i - 1] + s.q0 * a[i];
    const double w1 = s.a10 * d1 + s.a11 * v1 + s.p1 * a[i - 1] + s.q1 * a[i];
    const double e2 = t.a00 * d2 + t.a01 * v2 + t.p0 * a[i - 1] + t.q0 * a[i];
    const double w2 = t.a10 * d2 + t.a11 * v2 + t.p1 * a[i - 1] + t.q1 * a[i];
    d1 = e1;
    v1 = w1;
    d2 = e2;
    v2 = w2;
    const double f1 = std::fabs(d1);
    const double f2 = std::fabs(d2);
    m1 = f1 > m1 ? f1 : m1;
    m2 = f2 > m2 ? f2 : m2;
  }
  peak_s = m1;
  peak_t = m2;
}

// Displacements of one oscillator on the two horizontals, at rest at the first sample.
void respond_pair(const double* ae, const double* an, std::ptrdiff_t n, const Step& s, double* xe,
                  double* xn) {
  if (n == 0) return;
  double de = 0.0, ve = 0.0, dn = 0.0, vn = 0.0;
  xe[0] = 0.0;
  xn[0] = 0.0;
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const double de1 = s.a00 * de + s.a01 * ve + s.p0 * ae[i - 1] + s.q0 * ae[i];
    const double ve1 = s.a10 * de + s.a11 * ve + s.p1 * ae[i - 1] + s.q1 * ae[i];
    const double dn1 = s.a00 * dn + s.a01 * vn + s.p0 * an[i - 1] + s.q0 * an[i];
    const double vn1 = s.a10 * dn + s.a11 * vn + s.p1 * an[i - 1] + s.q1 * an[i];
    de = de1;
    ve = ve1;
    dn = dn1;
    vn = vn1;
    xe[i] = de;
    xn[i] = dn;
  }
}

// The largest |x_E sin(theta_k) + x_N cos(theta_k)| over time for every angle k.
//
// The peak at each angle is at least that of a few candidate samples (the extremes of x_E, x_N,
// x_E + x_N and x_E - x_N); the smallest of these bounds over the angles, h, excludes every
// sample whose norm is below it, since |x_E s + x_N c| <= |(x_E, x_N)|. The survivors, usually a
// small part of the record, are then scanned at every angle.
class AnglePeaks {
 public:
  explicit AnglePeaks(std::ptrdiff_t n_angle) : sin_(n_angle), cos_(n_angle), bound_(n_angle) {
    for (std::ptrdiff_t k = 0; k < n_angle; ++k) {
      const double theta = std::numbers::pi * static_cast<double>(k) / static_cast<double>(n_angle);
      sin_[k] = std::sin(theta);
      cos_[k] = std::cos(theta);
    }
  }

  // Fills out[n_angle]; peak_e and peak_n receive max |x_E| and max |x_N|.
  void operator()(const double* xe, const double* xn, std::ptrdiff_t n, double* out, double& peak_e,
                  double& peak_n) {
    const std::ptrdiff_t n_angle = static_cast<std::ptrdiff_t>(sin_.size());
    std::fill(out, out + n_angle, 0.0);
    peak_e = 0.0;
    peak_n = 0.0;
    if (n == 0) return;
    std::ptrdiff_t candidate[4] = {0, 0, 0, 0};
    double best[4] = {-1.0, -1.0, -1.0, -1.0};
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const double values[4] = {std::fabs(xe[i]), std::fabs(xn[i]), std::fabs(xe[i] + xn[i]),
                                std::fabs(xe[i] - xn[i])};
      for (int c = 0; c < 4; ++c) {
        if (values[c] > best[c]) {
          best[c] = values[c];
          candidate[c] = i;
        }
      }
    }
    double lower = HUGE_VAL;
    for (std::ptrdiff_t k = 0; k < n_angle; ++k) {
      double m = 0.0;
      for (const std::ptrdiff_t i : candidate) {
        const double v = std::fabs(xe[i] * sin_[k] + xn[i] * cos_[k]);
        m = v > m ? v : m;
      }
      lower = std::min(lower, m);
    }
    peak_e = best[0];
    peak_n = best[1];
    const double threshold = lower * (1.0 - kBoundMargin);
    const double threshold2 = threshold * threshold;
    survivor_e_.clear();
    survivor_n_.clear();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      if (xe[i] * xe[i] + xn[i] * xn[i] >= threshold2) {
        survivor_e_.push_back(xe[i]);
        survivor_n_.push_back(xn[i]);
      }
    }
    // Samples outer, angles inner: the inner loop has no dependency between iterations and
    // vectorises to packed maxima.
    double* m = bound_.data();
    std::fill(m, m + n_angle, 0.0);
    const double* s = sin_.data();
    const double* c = cos_.data();
    for (std::size_t i = 0; i < survivor_e_.size(); ++i) {
      const double e = survivor_e_[i];
      const double nn = survivor_n_[i];
      for (std::ptrdiff_t k = 0; k < n_angle; ++k) {
        const double v = std::fabs(e * s[k] + nn * c[k]);
        m[k] = v > m[k] ? v : m[k];
      }
    }
    std::copy(m, m + n_angle, out);
  }

 private:
  std::vector<double> sin_, cos_, bound_;
  std::vector<double> survivor_e_, survivor_n_;
};

// A float64 C-contiguous array of the given rank, or nullptr with an exception set.
PyArrayObject* as_array(PyObject* object, int rank, const char* name) {
  PyObject* array =
      PyArray_FROMANY(object, NPY_DOUBLE, rank, rank, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED);
  if (array == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s must be a %d-dimensional array of real numbers", name, rank);
    return nullptr;
  }
  return reinterpret_cast<PyArrayObject*>(array);
}

bool read_steps(PyArrayObject* steps, std::vector<Step>& out) {
  if (PyArray_DIM(steps, 1) != 8) {
    PyErr_SetString(PyExc_ValueError, "steps must have 8 columns");
    return false;
  }
  const double* data = static_cast<const double*>(PyArray_DATA(steps));
  out.resize(static_cast<std::size_t>(PyArray_DIM(steps, 0)));
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double* r = data + 8 * k;
    out[k] = Step{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
  }
  return true;
}

PyObject* new_array(int rank, npy_intp* shape) {
  return PyArray_SimpleNew(rank, shape, NPY_DOUBLE);
}

const char response_peaks_doc[] =
    "response_peaks(acceleration, steps, /)\n--\n\n"
    "Peak |x| of the oscillators given by the rows of steps (n_period, 8) for every record of\n"
    "acceleration (n_record, n_time); float64 (n_record, n_period).";

PyObject* response_peaks(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "response_peaks takes 2 arguments");
    return nullptr;
  }
  PyArrayObject* a = as_array(args[0], 2, "acceleration");
  if (a == nullptr) return nullptr;
  PyArrayObject* st = as_array(args[1], 2, "steps");
  std::vector<Step> steps;
  PyObject* result = nullptr;
  if (st != nullptr && read_steps(st, steps)) {
    const npy_intp n_record = PyArray_DIM(a, 0);
    const npy_intp n = PyArray_DIM(a, 1);
    npy_intp shape[2] = {n_record, static_cast<npy_intp>(steps.size())};
    result = new_array(2, shape);
    if (result != nullptr) {
      const double* data = static_cast<const double*>(PyArray_DATA(a));
      double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)));
      const std::size_t n_period = steps.size();
      Py_BEGIN_ALLOW_THREADS;
      for (npy_intp r = 0; r < n_record; ++r) {
        double* row = out + r * shape[1];
        for (std::size_t k = 0; k < n_period; k += 2) {
          const std::size_t k2 = k + 1 < n_period ? k + 1 : k;
          double second = 0.0;
          peak_pair(data + r * n, n, steps[k], steps[k2], row[k], second);
          row[k2] = second;
        }
      }
      Py_END_ALLOW_THREADS;
    }
  }
  Py_XDECREF(st);
  Py_DECREF(a);
  return result;
}

const char rotated_response_peaks_doc[] =
    "rotated_response_peaks(east, north, steps, n_angle, /)\n--\n\n"
    "Peaks of the rotated oscillator responses of pairs of horizontals (n_record, n_time) for\n"
    "the oscillators of steps (n_period, 8), or of the records themselves when steps is None.\n"
    "Returns (angle_peaks, peak_east, peak_north) of shapes (n_record, n_period, n_angle) and\n"
    "(n_record, n_period); without steps n_period is 1.";

PyObject* rotated_response_peaks(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "rotated_response_peaks takes 4 arguments");
    return nullptr;
  }
  const long n_angle_long = PyLong_AsLong(args[3]);
  if (n_angle_long == -1 && PyErr_Occurred()) return nullptr;
  if (n_angle_long < 1 || n_angle_long > 100000) {
    PyErr_SetString(PyExc_ValueError, "n_angle must be between 1 and 100000");
    return nullptr;
  }
  PyArrayObject* east = as_array(args[0], 2, "east");
  if (east == nullptr) return nullptr;
  PyArrayObject* north = as_array(args[1], 2, "north");
  PyArrayObject* st = nullptr;
  std::vector<Step> steps;
  PyObject* angles = nullptr;
  PyObject* peak_e = nullptr;
  PyObject* peak_n = nullptr;
  PyObject* result = nullptr;
  bool ok = north != nullptr;
  if (ok && !PyArray_SAMESHAPE(east, north)) {
    PyErr_SetString(PyExc_ValueError, "east and north must have the same shape");
    ok = false;
  }
  const bool raw = args[2] == Py_None;
  if (ok && !raw) {
    st = as_array(args[2], 2, "steps");
    ok = st != nullptr && read_steps(st, steps);
  }
  if (ok) {
    const npy_intp n_record = PyArray_DIM(east, 0);
    const npy_intp n = PyArray_DIM(east, 1);
    const npy_intp n_period = raw ? 1 : static_cast<npy_intp>(steps.size());
    const npy_intp n_angle = n_angle_long;
    npy_intp shape3[3] = {n_record, n_period, n_angle};
    npy_intp shape2[2] = {n_record, n_period};
    angles = new_array(3, shape3);
    peak_e = new_array(2, shape2);
    peak_n = new_array(2, shape2);
    ok = angles != nullptr && peak_e != nullptr && peak_n != nullptr;
    if (ok) {
      const double* ae = static_cast<const double*>(PyArray_DATA(east));
      const double* an = static_cast<const double*>(PyArray_DATA(north));
      double* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(angles)));
      double* oe = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(peak_e)));
      double* on = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(peak_n)));
      bool failed = false;
      Py_BEGIN_ALLOW_THREADS;
      try {
        AnglePeaks rotate(n_angle);
        std::vector<double> xe(raw ? 0 : static_cast<std::size_t>(n));
        std::vector<double> xn(raw ? 0 : static_cast<std::size_t>(n));
        for (npy_intp r = 0; r < n_record; ++r) {
          for (npy_intp k = 0; k < n_period; ++k) {
            const double* de = ae + r * n;
            const double* dn = an + r * n;
            if (!raw) {
              respond_pair(de, dn, n, steps[static_cast<std::size_t>(k)], xe.data(), xn.data());
              de = xe.data();
              dn = xn.data();
            }
            const npy_intp at = r * n_period + k;
            rotate(de, dn, n, out + at * n_angle, oe[at], on[at]);
          }
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      Py_END_ALLOW_THREADS;
      if (failed) {
        PyErr_NoMemory();
        ok = false;
      }
    }
  }
  if (ok) result = PyTuple_Pack(3, angles, peak_e, peak_n);
  Py_XDECREF(angles);
  Py_XDECREF(peak_e);
  Py_XDECREF(peak_n);
  Py_XDECREF(st);
  Py_XDECREF(north);
  Py_DECREF(east);
  return result;
}

PyMethodDef methods[] = {
    {"response_peaks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(response_peaks)),
     METH_FASTCALL, response_peaks_doc},
    {"rotated_response_peaks",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rotated_response_peaks)),
     METH_FASTCALL, rotated_response_peaks_doc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject*) {
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  return 0;
}

}  // namespace

#if PY_VERSION_HEX >= 0x030D0000
#define MEASURES_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define MEASURES_SLOT_GIL
#endif

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    MEASURES_SLOT_GIL{0, nullptr},
};

static PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnett.measures._kernels",
    .m_doc = "Compiled inner loops of varnett.measures: oscillator responses and rotated peaks.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyMODINIT_FUNC PyInit__kernels() {
  return PyModuleDef_Init(&module_def);
}
