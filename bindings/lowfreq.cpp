// The extension module varnett._lowfreq: the low-frequency synthetics of the core's lowfreq area
// (Green's function tables of the layered crust by wavenumber integration, and the summation of
// point double-couple sources at stations), through the CPython and NumPy C APIs.
//
// Tables live in capsules that the package's GreenTables class holds. Arrays are converted to
// contiguous float64 (int64 for indices); the interpreter lock is released while tables are
// computed and while stations are summed. Internal errors become RuntimeError, allocation
// failures MemoryError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "input.hpp"
#include "lowfreq/crust.hpp"
#include "lowfreq/table.hpp"
#include "state.hpp"

namespace lf = tolvane::lowfreq;

namespace {

constexpr const char* kCapsuleName = "varnett._lowfreq.GreenTable";

// An owned reference.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(p); }
};

// `object` as a C-contiguous array of `type` and rank `rank` (-1: any), or nullptr with an error.
PyObject* as_array(PyObject* object, int type, int rank, const char* name) {
  PyObject* a = PyArray_FROM_OTF(object, type, NPY_ARRAY_IN_ARRAY);
  if (a == nullptr) return nullptr;
  if (rank >= 0 && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a)) != rank) {
    PyErr_Format(PyExc_ValueError, "%s must have %d dimension(s), got %d", name, rank,
                 PyArray_NDIM(reinterpret_cast<PyArrayObject*>(a)));
    Py_DECREF(a);
    return nullptr;
  }
  return a;
}

template <class T>
const T* data(const Ref& a) {
  return static_cast<const T*>(PyArray_DATA(a.array()));
}

npy_intp length(const Ref& a, int axis = 0) {
  return PyArray_DIM(a.array(), axis);
}

// Runs `work` with the lock released; maps C++ exceptions to Python ones after re-acquiring it.
template <class F>
bool without_lock(F&& work) {
  std::string internal;
  bool memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    work();
  } catch (const std::bad_alloc&) {
    memory = true;
  } catch (const std::exception& e) {
    internal = e.what();
    if (internal.empty()) internal = "unknown failure";
  }
  Py_END_ALLOW_THREADS
  if (memory) {
    PyErr_NoMemory();
    return false;
  }
  if (!internal.empty()) {
    PyErr_Format(PyExc_RuntimeError, "internal error in the low-frequency core: %s",
                 internal.c_str());
    return false;
  }
  return true;
}

void free_table(PyObject* capsule) {
  delete static_cast<lf::GreenTable*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

const lf::GreenTable* table_of(PyObject* capsule) {
  return static_cast<const lf::GreenTable*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyDoc_STRVAR(crust_doc,
             "crust(thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, "
             "quality_factor_s, vs_moho_km_s)\n--\n\n"
             "The layers of a velocity model as the high-frequency engine cuts them at the Moho, "
             "without its air layer: a float64 array (n, 6) of thickness (km; 0 for the "
             "half-space), vp, vs (km/s), density (g/cm^3), Qp and Qs.");

PyObject* crust(PyObject*, PyObject* args) {
  PyObject* columns[6];
  double vs_moho = 0.0;
  if (!PyArg_ParseTuple(args, "OOOOOOd:crust", &columns[0], &columns[1], &columns[2], &columns[3],
                        &columns[4], &columns[5], &vs_moho))
    return nullptr;
  static const char* names[6] = {"thickness_km", "vp_km_s", "vsh_km_s", "density_g_cm3",
                                 "quality_factor_p", "quality_factor_s"};
  Ref arrays[6];
  for (int c = 0; c < 6; ++c) {
    arrays[c].p = as_array(columns[c], NPY_FLOAT64, 1, names[c]);
    if (arrays[c].p == nullptr) return nullptr;
    if (length(arrays[c]) != length(arrays[0])) {
      PyErr_SetString(PyExc_ValueError, "every layer column must have one entry per layer");
      return nullptr;
    }
  }
  std::vector<tolvane::state::InputLayer> layers;
  for (npy_intp i = 0; i < length(arrays[0]); ++i)
    layers.push_back({0.0f, static_cast<float>(data<double>(arrays[0])[i]),
                      data<double>(arrays[1])[i], data<double>(arrays[2])[i],
                      data<double>(arrays[3])[i], static_cast<float>(data<double>(arrays[4])[i]),
                      static_cast<float>(data<double>(arrays[5])[i])});
  auto built = tolvane::input::build_velocity_model(layers, vs_moho);
  if (auto* error = std::get_if<tolvane::input::ModelError>(&built)) {
    PyErr_SetString(PyExc_ValueError, error->message().c_str());
    return nullptr;
  }
  std::vector<tolvane::state::Layer> model;
  for (const auto& l : std::get<std::vector<tolvane::state::InputLayer>>(built))
    model.push_back(tolvane::state::Layer::from_input(l));
  const std::vector<lf::CrustLayer> layers_out = lf::crust_from_model(model);
  npy_intp dims[2] = {static_cast<npy_intp>(layers_out.size()), 6};
  PyObject* out = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
  if (out == nullptr) return nullptr;
  double* p = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  for (const lf::CrustLayer& l : layers_out) {
    *p++ = l.thickness_km, *p++ = l.vp_km_s, *p++ = l.vs_km_s;
    *p++ = l.density_g_cm3, *p++ = l.qp, *p++ = l.qs;
  }
  return out;
}

PyDoc_STRVAR(build_tables_doc,
             "build_tables(crust, depths_km, *, max_distance_km, n_time, dt_s, fmax_hz, "
             "distance_step_km=0.0, threads=0)\n--\n\n"
             "Green's function tables of the crust (n, 6) for sources at depths_km, distances 0 "
             "to max_distance_km, records of n_time samples at dt_s up to fmax_hz. A distance "
             "step of 0 takes the default (10 points per shortest S wavelength at fmax_hz); "
             "threads 0 uses the machine's. Returns a capsule.");

PyObject* build_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"crust", "depths_km", "max_distance_km", "n_time", "dt_s",
                                   "fmax_hz", "distance_step_km", "threads", nullptr};
  PyObject *crust_obj = nullptr, *depths_obj = nullptr;
  // Keyword-only arguments are optional to the parser: the required ones start out invalid.
  double max_distance = -1.0, dt = 0.0, fmax = 0.0, step = 0.0;
  Py_ssize_t n_time = 0;
  unsigned int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$dndddI:build_tables",
                                   const_cast<char**>(keywords), &crust_obj, &depths_obj,
                                   &max_distance, &n_time, &dt, &fmax, &step, &threads))
    return nullptr;
  Ref crust_a(as_array(crust_obj, NPY_FLOAT64, 2, "crust"));
  if (crust_a.p == nullptr) return nullptr;
  Ref depths_a(as_array(depths_obj, NPY_FLOAT64, 1, "depths_km"));
  if (depths_a.p == nullptr) return nullptr;
  if (length(crust_a, 1) != 6 || length(crust_a) < 1) {
    PyErr_SetString(PyExc_ValueError, "crust must be an (n, 6) array with n >= 1");
    return nullptr;
  }
  if (length(depths_a) < 1 || !(max_distance >= 0.0) || n_time < 2 || !(dt > 0.0) ||
      !(fmax > 0.0) || fmax > 0.5 / dt || !(step >= 0.0)) {
    PyErr_SetString(PyExc_ValueError,
                    "build_tables needs depths, max_distance_km >= 0, n_time >= 2, dt_s > 0 and "
                    "0 < fmax_hz <= 1 / (2 dt_s)");
    return nullptr;
  }
  std::vector<lf::CrustLayer> layers;
  const double* c = data<double>(crust_a);
  for (npy_intp i = 0; i < length(crust_a); ++i, c += 6)
    layers.push_back({i + 1 == length(crust_a) ? 0.0 : c[0], c[1], c[2], c[3], c[4], c[5]});
  std::vector<double> depths(data<double>(depths_a), data<double>(depths_a) + length(depths_a));
  for (double z : depths)
    if (!(z > 0.0) || !std::isfinite(z)) {
      PyErr_Format(PyExc_ValueError, "source depths must be below the surface, got %S",
                   Ref(PyFloat_FromDouble(z)).p);
      return nullptr;
    }
  std::unique_ptr<lf::GreenTable> table;
  double max_depth = 0.0;
  for (double z : depths) max_depth = std::max(max_depth, z);
  if (!without_lock([&] {
        const lf::FrequencyGrid grid = lf::frequency_grid(static_cast<std::size_t>(n_time), dt, fmax);
        const double dr = step > 0.0 ? step : lf::GreenTable::default_step_km(layers, max_depth, fmax);
        table = std::make_unique<lf::GreenTable>(layers, depths, max_distance, dr, grid, threads);
      }))
    return nullptr;
  PyObject* capsule = PyCapsule_New(table.get(), kCapsuleName, free_table);
  if (capsule != nullptr) table.release();
  return capsule;
}

PyDoc_STRVAR(table_info_doc, "table_info(tables)\n--\n\nThe sampling of a table capsule: a dict.");

PyObject* table_info(PyObject*, PyObject* capsule) {
  const lf::GreenTable* t = table_of(capsule);
  if (t == nullptr) return nullptr;
  const lf::FrequencyGrid& g = t->grid();
  Ref depths(PyTuple_New(static_cast<Py_ssize_t>(t->depths_km().size())));
  if (depths.p == nullptr) return nullptr;
  for (std::size_t i = 0; i < t->depths_km().size(); ++i)
    PyTuple_SET_ITEM(depths.p, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(t->depths_km()[i]));
  return Py_BuildValue(
      "{s:n,s:n,s:d,s:n,s:d,s:d,s:d,s:n,s:d,s:d,s:d,s:O,s:n}", "n_fft",
      static_cast<Py_ssize_t>(g.n_fft), "n_time", static_cast<Py_ssize_t>(g.n_time), "dt_s",
      g.dt_s, "n_freq", static_cast<Py_ssize_t>(g.n_freq), "fmax_hz", g.fmax_hz, "sigma",
      g.sigma, "distance_step_km", t->distance_step_km(), "distance_count",
      static_cast<Py_ssize_t>(t->distance_count()), "max_distance_km",
      t->distance_step_km() * static_cast<double>(t->distance_count() - 1), "ring_spacing_km",
      t->rule().ring_spacing_km, "wavenumber_step", t->rule().dk(), "depths_km", depths.p,
      "nbytes", static_cast<Py_ssize_t>(t->bytes()));
}

PyDoc_STRVAR(
    synthesize_doc,
    "synthesize(tables, *, depth_index, north_km, east_km, moment, onset_s, rise_time_s, "
    "station_north_km, station_east_km, rate_samples=None, rate_dt_s=0.0, "
    "quantity='acceleration', threads=0)\n--\n\n"
    "Records (3, n_station, n_time) float64, east, north and up, in cm/s^2 (cm/s, cm for "
    "'velocity', 'displacement'), summed over point sources: table depth row, position (km, "
    "local flat frame), moment tensor (n, 6) nn, ne, nd, ee, ed, dd in dyn cm (north, east, "
    "down), onset (s) and rise time (s) of a raised-cosine moment rate; a source with rise time "
    "<= 0 takes its row of rate_samples (sampled every rate_dt_s from its onset) instead.");

PyObject* synthesize(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"tables", "depth_index", "north_km", "east_km", "moment",
                                   "onset_s", "rise_time_s", "station_north_km",
                                   "station_east_km", "rate_samples", "rate_dt_s", "quantity",
                                   "threads", nullptr};
  PyObject *capsule = nullptr, *idx_o = nullptr, *n_o = nullptr, *e_o = nullptr, *m_o = nullptr,
           *t0_o = nullptr, *rise_o = nullptr, *sn_o = nullptr, *se_o = nullptr,
           *rate_o = Py_None;
  double rate_dt = 0.0;
  const char* quantity = "acceleration";
  unsigned int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOOdsI:synthesize",
                                   const_cast<char**>(keywords), &capsule, &idx_o, &n_o, &e_o,
                                   &m_o, &t0_o, &rise_o, &sn_o, &se_o, &rate_o, &rate_dt,
                                   &quantity, &threads))
    return nullptr;
  for (PyObject* given : {idx_o, n_o, e_o, m_o, t0_o, rise_o, sn_o, se_o})
    if (given == nullptr) {
      PyErr_SetString(PyExc_TypeError,
                      "synthesize() needs depth_index, north_km, east_km, moment, onset_s, "
                      "rise_time_s, station_north_km and station_east_km");
      return nullptr;
    }
  const lf::GreenTable* table = table_of(capsule);
  if (table == nullptr) return nullptr;
  lf::Quantity q;
  if (std::strcmp(quantity, "acceleration") == 0) {
    q = lf::Quantity::Acceleration;
  } else if (std::strcmp(quantity, "velocity") == 0) {
    q = lf::Quantity::Velocity;
  } else if (std::strcmp(quantity, "displacement") == 0) {
    q = lf::Quantity::Displacement;
  } else {
    PyErr_Format(PyExc_ValueError,
                 "quantity must be 'acceleration', 'velocity' or 'displacement', got '%s'",
                 quantity);
    return nullptr;
  }
  Ref idx(as_array(idx_o, NPY_INT64, 1, "depth_index"));
  if (idx.p == nullptr) return nullptr;
  Ref north(as_array(n_o, NPY_FLOAT64, 1, "north_km")), east(as_array(e_o, NPY_FLOAT64, 1, "east_km"));
  if (north.p == nullptr || east.p == nullptr) return nullptr;
  Ref moment(as_array(m_o, NPY_FLOAT64, 2, "moment"));
  if (moment.p == nullptr) return nullptr;
  Ref onset(as_array(t0_o, NPY_FLOAT64, 1, "onset_s")), rise(as_array(rise_o, NPY_FLOAT64, 1, "rise_time_s"));
  if (onset.p == nullptr || rise.p == nullptr) return nullptr;
  Ref sn(as_array(sn_o, NPY_FLOAT64, 1, "station_north_km")), se(as_array(se_o, NPY_FLOAT64, 1, "station_east_km"));
  if (sn.p == nullptr || se.p == nullptr) return nullptr;
  const npy_intp n_src = length(idx);
  if (length(north) != n_src || length(east) != n_src || length(moment) != n_src ||
      length(moment, 1) != 6 || length(onset) != n_src || length(rise) != n_src ||
      length(sn) != length(se)) {
    PyErr_SetString(PyExc_ValueError,
                    "every source array must have one entry per source (moment one row of 6), "
                    "and both station arrays one per station");
    return nullptr;
  }
  Ref rates;
  if (rate_o != Py_None) {
    rates.p = as_array(rate_o, NPY_FLOAT64, 2, "rate_samples");
    if (rates.p == nullptr) return nullptr;
    if (length(rates) != n_src) {
      PyErr_SetString(PyExc_ValueError, "rate_samples must have one row per source");
      return nullptr;
    }
  }
  std::vector<lf::PointSource> sources;
  sources.reserve(static_cast<std::size_t>(n_src));
  const double max_r = table->distance_step_km() * static_cast<double>(table->distance_count() - 1);
  for (npy_intp i = 0; i < n_src; ++i) {
    const std::int64_t d = data<std::int64_t>(idx)[i];
    if (d < 0 || static_cast<std::size_t>(d) >= table->depths_km().size()) {
      PyErr_Format(PyExc_ValueError, "source %zd has depth row %lld; the table has %zu",
                   static_cast<Py_ssize_t>(i), static_cast<long long>(d),
                   table->depths_km().size());
      return nullptr;
    }
    const double* m = data<double>(moment) + 6 * i;
    lf::SlipRate rate{.rise_time_s = data<double>(rise)[i], .samples = {}, .sample_dt_s = rate_dt};
    if (!(rate.rise_time_s > 0.0)) {
      if (rates.p == nullptr || !(rate_dt > 0.0)) {
        PyErr_Format(PyExc_ValueError,
                     "source %zd has no positive rise time and no sampled rate function",
                     static_cast<Py_ssize_t>(i));
        return nullptr;
      }
      const double* row = data<double>(rates) + length(rates, 1) * i;
      rate.samples.assign(row, row + length(rates, 1));
      double area = 0.0;
      for (double v : rate.samples) area += v;
      if (!(area > 0.0)) {
        PyErr_Format(PyExc_ValueError, "source %zd has a rate function of no area",
                     static_cast<Py_ssize_t>(i));
        return nullptr;
      }
    }
    sources.push_back(lf::PointSource{.depth_index = static_cast<std::size_t>(d),
                                      .north_km = data<double>(north)[i],
                                      .east_km = data<double>(east)[i],
                                      .moment = {m[0], m[1], m[2], m[3], m[4], m[5]},
                                      .onset_s = data<double>(onset)[i],
                                      .rate = std::move(rate)});
  }
  const npy_intp n_sta = length(sn);
  for (npy_intp s = 0; s < n_sta; ++s)
    for (const lf::PointSource& src : sources) {
      const double r = std::hypot(data<double>(sn)[s] - src.north_km, data<double>(se)[s] - src.east_km);
      if (!(r <= max_r)) {
        PyErr_Format(PyExc_ValueError, "station %zd is %S km from a source, beyond the table's %S km",
                     static_cast<Py_ssize_t>(s), Ref(PyFloat_FromDouble(r)).p,
                     Ref(PyFloat_FromDouble(max_r)).p);
        return nullptr;
      }
    }
  const std::size_t n_time = table->grid().n_time;
  npy_intp dims[3] = {3, n_sta, static_cast<npy_intp>(n_time)};
  PyObject* out = PyArray_ZEROS(3, dims, NPY_FLOAT64, 0);
  if (out == nullptr) return nullptr;
  double* result = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)));
  const double* sn_p = data<double>(sn);
  const double* se_p = data<double>(se);
  if (!without_lock([&] {
        const lf::Synthesis synthesis(*table, sources, threads);
        const auto n = static_cast<std::size_t>(n_sta);
        synthesis.records(std::span(sn_p, n), std::span(se_p, n), q, threads,
                          [&](std::size_t s, const std::vector<double>& record) {
                            for (std::size_t c = 0; c < 3; ++c)
                              std::copy_n(record.data() + c * n_time, n_time,
                                          result + (c * n + s) * n_time);
                          });
      })) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

PyMethodDef methods[] = {
    {"crust", reinterpret_cast<PyCFunction>(crust), METH_VARARGS, crust_doc},
    {"build_tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_tables)),
     METH_VARARGS | METH_KEYWORDS, build_tables_doc},
    {"table_info", reinterpret_cast<PyCFunction>(table_info), METH_O, table_info_doc},
    {"synthesize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(synthesize)),
     METH_VARARGS | METH_KEYWORDS, synthesize_doc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (PyArray_ImportNumPyAPI() < 0) return -1;
  Ref value(PyFloat_FromDouble(lf::kReferenceFrequencyHz));
  if (value.p == nullptr) return -1;
  return PyModule_AddObjectRef(module, "REFERENCE_FREQUENCY_HZ", value.p);
}

}  // namespace

#if PY_VERSION_HEX >= 0x030D0000
#define LOWFREQ_SLOT_GIL {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define LOWFREQ_SLOT_GIL
#endif

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    LOWFREQ_SLOT_GIL{0, nullptr},
};

static PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnett._lowfreq",
    .m_doc = "Low-frequency synthetics of the layered crust by wavenumber integration.",
    .m_size = 0,
    .m_methods = methods,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyMODINIT_FUNC PyInit__lowfreq() {
  return PyModuleDef_Init(&module_def);
}
