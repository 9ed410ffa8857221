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
// The functions take float64 C-contiguous arrays (converting what they are given), release the
// interpreter lock while they compute, and allocate nothing that outlives the call. Their callers
// are the package's own Python functions, which check units and shapes; the checks here only keep
// memory safe.
// The binding layer first: it includes Python.h, which must come before the standard headers.
#include "common.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <vector>

namespace {

using namespace varnett::binding;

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

// The oscillators of the rows of a (n, 8) array; nullopt with ValueError set.
std::optional<std::vector<Step>> read_steps(const CArray<double, 2>& steps) {
  if (steps.size(1) != 8) {
    PyErr_SetString(PyExc_ValueError, "steps must have 8 columns");
    return std::nullopt;
  }
  std::vector<Step> out(steps.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::span<const double> r = steps.row(k);
    out[k] = Step{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]};
  }
  return out;
}

constexpr const char* response_peaks_parameters[] = {"acceleration", "steps"};
constexpr Signature response_peaks_signature{"response_peaks()", response_peaks_parameters, 2};
constexpr const char* response_peaks_doc =
    "response_peaks(acceleration, steps)\n--\n\n"
    "Peak |x| of the oscillators given by the rows of steps (n_period, 8) for every record of\n"
    "acceleration (n_record, n_time); float64 (n_record, n_period).";

PyObject* response_peaks(PyObject*, const BoundArguments& in) {
  CArray<double, 2> acceleration, step_rows;
  if (!to_c_array(in["acceleration"], acceleration) || !to_c_array(in["steps"], step_rows))
    return nullptr;
  const std::optional<std::vector<Step>> steps = read_steps(step_rows);
  if (!steps) return nullptr;
  const std::size_t n_record = acceleration.size();
  const std::size_t n_period = steps->size();
  Ref result =
      new_array<double, 2>({static_cast<npy_intp>(n_record), static_cast<npy_intp>(n_period)});
  if (!result) return nullptr;
  double* out = array_data<double>(result);
  {
    const ReleasedLock unlocked;
    const auto n = static_cast<std::ptrdiff_t>(acceleration.size(1));
    for (std::size_t r = 0; r < n_record; ++r) {
      double* row = out + r * n_period;
      for (std::size_t k = 0; k < n_period; k += 2) {
        const std::size_t k2 = k + 1 < n_period ? k + 1 : k;
        double second = 0.0;
        peak_pair(acceleration.row(r).data(), n, (*steps)[k], (*steps)[k2], row[k], second);
        row[k2] = second;
      }
    }
  }
  return result.release();
}

// Most angles a rotation is asked for: beyond, the angle step is far below any use.
constexpr std::int32_t kMostAngles = 100000;

constexpr const char* rotated_response_peaks_parameters[] = {"east", "north", "steps", "n_angle"};
constexpr Signature rotated_response_peaks_signature{"rotated_response_peaks()",
                                                     rotated_response_peaks_parameters, 4};
constexpr const char* rotated_response_peaks_doc =
    "rotated_response_peaks(east, north, steps, n_angle)\n--\n\n"
    "Peaks of the rotated oscillator responses of pairs of horizontals (n_record, n_time) for\n"
    "the oscillators of steps (n_period, 8), or of the records themselves when steps is None.\n"
    "Returns (angle_peaks, peak_east, peak_north) of shapes (n_record, n_period, n_angle) and\n"
    "(n_record, n_period); without steps n_period is 1.";

PyObject* rotated_response_peaks(PyObject*, const BoundArguments& in) {
  CArray<double, 2> east, north, step_rows;
  std::int32_t n_angle = 0;
  const bool raw = absent(in["steps"]);
  if (!to_c_array(in["east"], east) || !to_c_array(in["north"], north) ||
      (!raw && !to_c_array(in["steps"], step_rows)) || !to_i32(in["n_angle"], n_angle))
    return nullptr;
  if (n_angle < 1 || n_angle > kMostAngles) {
    PyErr_Format(PyExc_ValueError, "n_angle must be between 1 and %d", kMostAngles);
    return nullptr;
  }
  if (east.size() != north.size() || east.size(1) != north.size(1)) {
    PyErr_SetString(PyExc_ValueError, "east and north must have the same shape");
    return nullptr;
  }
  std::optional<std::vector<Step>> steps;
  if (!raw && !(steps = read_steps(step_rows))) return nullptr;
  const std::size_t n_record = east.size();
  const std::size_t n_period = raw ? 1 : steps->size();
  const auto records = static_cast<npy_intp>(n_record);
  const auto periods = static_cast<npy_intp>(n_period);
  Ref angles = new_array<double, 3>({records, periods, n_angle});
  Ref peak_e = new_array<double, 2>({records, periods});
  Ref peak_n = new_array<double, 2>({records, periods});
  if (!angles || !peak_e || !peak_n) return nullptr;
  double* out = array_data<double>(angles);
  double* oe = array_data<double>(peak_e);
  double* on = array_data<double>(peak_n);
  {
    const ReleasedLock unlocked;
    const std::size_t n = east.size(1);
    AnglePeaks rotate(n_angle);
    std::vector<double> xe(raw ? 0 : n), xn(raw ? 0 : n);
    for (std::size_t r = 0; r < n_record; ++r) {
      for (std::size_t k = 0; k < n_period; ++k) {
        const double* de = east.row(r).data();
        const double* dn = north.row(r).data();
        if (!raw) {
          respond_pair(de, dn, static_cast<std::ptrdiff_t>(n), (*steps)[k], xe.data(), xn.data());
          de = xe.data();
          dn = xn.data();
        }
        const std::size_t at = r * n_period + k;
        rotate(de, dn, static_cast<std::ptrdiff_t>(n), out + at * n_angle, oe[at], on[at]);
      }
    }
  }
  return PyTuple_Pack(3, angles.get(), peak_e.get(), peak_n.get());
}

PyMethodDef methods[] = {
    bound_method<response_peaks_signature, &response_peaks>("response_peaks", response_peaks_doc),
    bound_method<rotated_response_peaks_signature, &rotated_response_peaks>(
        "rotated_response_peaks", rotated_response_peaks_doc),
    {},
};

int exec_module(PyObject*) {
  return guarded([] { return prepare_module() ? 0 : -1; }, -1);
}

}  // namespace

static PyModuleDef_Slot module_slots[] = {VARNETT_MODULE_SLOTS(exec_module)};

static PyModuleDef module_def = varnett::binding::module_definition(
    "varnett.measures._kernels",
    "Compiled inner loops of varnett.measures: oscillator responses and rotated peaks.", methods,
    module_slots);

PyMODINIT_FUNC PyInit__kernels() {
  return PyModuleDef_Init(&module_def);
}
