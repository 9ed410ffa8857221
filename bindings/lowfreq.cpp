// The extension module varnett._lowfreq: the low-frequency synthetics of the core's lowfreq area
// (Green's function tables of the layered crust by wavenumber integration, and the summation of
// point double-couple sources at stations), on the shared binding layer (common.hpp).
//
// Tables live in capsules that the package's GreenTables class holds. Arrays are converted to
// contiguous float64 (int64 for indices); the interpreter lock is released while tables are
// computed and while stations are summed.
// The binding layer first: it includes Python.h, which must come before the standard headers.
#include "common.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "input.hpp"
#include "lowfreq/crust.hpp"
#include "lowfreq/synthesis.hpp"
#include "lowfreq/table.hpp"
#include "state.hpp"

namespace {

namespace lf = tolvane::lowfreq;
using namespace varnett::binding;
using tolvane::format;

constexpr const char* kCapsuleName = "varnett._lowfreq.GreenTable";

// Runs when a table capsule is collected and deletes the table it owns; the name check in
// PyCapsule_GetPointer means it only ever sees capsules made by build_tables.
void free_table(PyObject* capsule) {
  delete static_cast<lf::GreenTable*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// A tables capsule's table, and the capsule itself in `object` when asked for.
bool to_table(const Argument& argument, const lf::GreenTable*& out, PyObject** object = nullptr) {
  // PyCapsule_GetPointer returns null and sets an exception when the object is not a capsule or
  // carries another name, such as a sources capsule, so returning false leaves that error for the
  // caller.
  return convert(argument, [&](PyObject* given) {
    if (object != nullptr) *object = given;
    out = static_cast<const lf::GreenTable*>(PyCapsule_GetPointer(given, kCapsuleName));
    return out != nullptr;
  });
}

// A thread count: 0 takes the machine's.
bool to_threads(const Argument& argument, unsigned& out) {
  // A negative count is rejected before the cast to unsigned, where -1 would otherwise turn into a
  // huge thread count.
  return convert(argument, [&](PyObject* object) {
    std::int32_t count = 0;
    if (!extract_i32(object, count)) return false;
    if (count < 0) {
      PyErr_Format(PyExc_ValueError, "threads must be 0 (the machine's) or more, got %d", count);
      return false;
    }
    out = static_cast<unsigned>(count);
    return true;
  });
}

// `value` as the interpreter prints a float, for messages.
Ref float_text(double value) {
  // Used with %S in PyErr_Format, which formats the object with str(), so 0.1 prints as 0.1 rather
  // than in a fixed C format.
  return Ref::steal(PyFloat_FromDouble(value));
}

// The order matters: crust() reads the first six names by index into its six columns and the
// seventh, vs_moho_km_s, separately.
constexpr const char* crust_parameters[] = {
    "thickness_km",     "vp_km_s",          "vsh_km_s",     "density_g_cm3",
    "quality_factor_p", "quality_factor_s", "vs_moho_km_s",
};
constexpr Signature crust_signature{"crust()", crust_parameters, 7};
constexpr const char* crust_doc =
    "crust(thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, "
    "quality_factor_s, vs_moho_km_s)\n--\n\n"
    "The layers of a velocity model as the high-frequency engine cuts them at the Moho, "
    "without its air layer: a float64 array (n, 6) of thickness (km; 0 for the "
    "half-space), vp, vs (km/s), density (g/cm^3), Qp and Qs.";

// Each column becomes a contiguous float64 array, and the columns are zipped into input layers for
// build_velocity_model, which cuts the model using vs_moho. A ModelError becomes a ValueError
// carrying its message. The result is converted to state layers and then to crust layers, and
// those are written out as rows.
PyObject* crust(PyObject*, const BoundArguments& in) {
  std::array<CArray<double, 1>, 6> columns;
  double vs_moho = 0.0;
  for (std::size_t c = 0; c < columns.size(); ++c)
    if (!to_c_array(in[crust_parameters[c]], columns[c])) return nullptr;
  if (!to_f64(in["vs_moho_km_s"], vs_moho)) return nullptr;
  // Every column must match the first column's length; an empty set of columns passes this check
  // and is left to build_velocity_model to judge.
  const std::size_t n = columns[0].size();
  for (const auto& column : columns)
    if (column.size() != n) {
      PyErr_SetString(PyExc_ValueError, "every layer column must have one entry per layer");
      return nullptr;
    }
  std::vector<tolvane::state::InputLayer> layers;
  // Thickness, Qp and Qs are narrowed to float to match the input layer's fields, while vp, vs and
  // density stay double.
  for (std::size_t i = 0; i < n; ++i)
    layers.push_back({0.0f, static_cast<float>(columns[0].data()[i]), columns[1].data()[i],
                      columns[2].data()[i], columns[3].data()[i],
                      static_cast<float>(columns[4].data()[i]),
                      static_cast<float>(columns[5].data()[i])});
  auto built = tolvane::input::build_velocity_model(layers, vs_moho);
  if (auto* error = std::get_if<tolvane::input::ModelError>(&built)) {
    PyErr_SetString(PyExc_ValueError, error->message().c_str());
    return nullptr;
  }
  std::vector<tolvane::state::Layer> model;
  for (const auto& l : std::get<std::vector<tolvane::state::InputLayer>>(built))
    model.push_back(tolvane::state::Layer::from_input(l));
  // The output's row count comes from this result and not from n, because the crust layers can
  // differ in number from the layers given.
  const std::vector<lf::CrustLayer> crust_layers = lf::crust_from_model(model);
  Ref out = new_array<double, 2>({static_cast<npy_intp>(crust_layers.size()), 6});
  if (!out) return nullptr;
  double* p = array_data<double>(out);
  // The comma operator evaluates left to right, so each row is written as thickness, vp, vs,
  // density, Qp, Qs, the same column order that crust_layers reads back.
  for (const lf::CrustLayer& l : crust_layers) {
    *p++ = l.thickness_km, *p++ = l.vp_km_s, *p++ = l.vs_km_s;
    *p++ = l.density_g_cm3, *p++ = l.qp, *p++ = l.qs;
  }
  return out.release();
}

constexpr const char* build_tables_parameters[] = {
    "crust",   "depths_km",        "max_distance_km", "n_time",    "dt_s",
    "fmax_hz", "distance_step_km", "threads",         "precision", "depth_points_per_wavelength"};
constexpr Signature build_tables_signature{"build_tables()", build_tables_parameters, 2, 6};
constexpr const char* build_tables_doc =
    "build_tables(crust, depths_km, *, max_distance_km, n_time, dt_s, fmax_hz, "
    "distance_step_km=0.0, threads=0, precision='single', depth_points_per_wavelength=8.0)"
    "\n--\n\n"
    "Green's function tables of the crust (n, 6) for sources at depths_km, distances 0 "
    "to max_distance_km, records of n_time samples at dt_s up to fmax_hz. A distance "
    "step of 0 takes the default (6 points per shortest S wavelength at fmax_hz); "
    "threads 0 uses the machine's. precision 'double' sums and stores the entries in "
    "double, the reference of the default 'single' (float). Within a layer, the entries are "
    "computed on a grid of depths with depth_points_per_wavelength points per shortest S "
    "wavelength at fmax_hz and interpolated to depths_km (0: every depth computed). Returns "
    "a capsule.";

// Returns nullopt with ValueError set for any other name; "Single" is rejected because the match
// is exact.
std::optional<lf::Precision> precision_named(std::string_view name) {
  if (name == "single") return lf::Precision::Single;
  if (name == "double") return lf::Precision::Double;
  PyErr_SetString(PyExc_ValueError,
                  format("precision must be 'single' or 'double', got '{}'", name).c_str());
  return std::nullopt;
}

// The layers of a crust array (n, 6) as crust() gives it; the last one is the half-space.
bool crust_layers(const CArray<double, 2>& rows, std::vector<lf::CrustLayer>& out) {
  // The column count is checked first, and an array with no rows is rejected as well.
  if (rows.size(1) != 6 || rows.size() < 1) {
    PyErr_SetString(PyExc_ValueError, "crust must be an (n, 6) array with n >= 1");
    return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::span<const double> c = rows.row(i);
    // The last row's thickness is forced to 0 whatever was given, which marks the half-space. For
    // example, thicknesses 2, 5 and 30 become 2, 5 and 0.
    out.push_back({i + 1 == rows.size() ? 0.0 : c[0], c[1], c[2], c[3], c[4], c[5]});
  }
  return true;
}

// Depths are copied in flat order. Each must be finite and above 0, and writing the test as !(z >
// 0.0) also rejects NaN. An empty array passes here, so callers check emptiness themselves.
bool source_depths(const CArray<double, 1>& depths, std::vector<double>& out) {
  out.assign(depths.flat().begin(), depths.flat().end());
  for (double z : out)
    if (!(z > 0.0) || !std::isfinite(z)) {
      PyErr_Format(PyExc_ValueError, "source depths must be below the surface, got %S",
                   float_text(z).get());
      return false;
    }
  return true;
}

PyObject* build_tables(PyObject*, const BoundArguments& in) {
  CArray<double, 2> crust_rows;
  CArray<double, 1> depths;
  double max_distance = 0.0, dt = 0.0, fmax = 0.0, step = 0.0;
  // These initial values match the docstring's defaults for the optional arguments.
  double depth_points = lf::kDepthPointsPerWavelength;
  std::int32_t n_time = 0;
  unsigned threads = 0;
  std::string_view precision_name = "single";
  if (!to_c_array(in["crust"], crust_rows) || !to_c_array(in["depths_km"], depths) ||
      !to_f64(in["max_distance_km"], max_distance) || !to_i32(in["n_time"], n_time) ||
      !to_f64(in["dt_s"], dt) || !to_f64(in["fmax_hz"], fmax) ||
      !to_f64(in["distance_step_km"], step) || !to_threads(in["threads"], threads) ||
      !to_text(in["precision"], precision_name) ||
      !to_f64(in["depth_points_per_wavelength"], depth_points))
    return nullptr;
  const std::optional<lf::Precision> precision = precision_named(precision_name);
  if (!precision) return nullptr;
  // The negated comparisons also reject NaN. fmax may not exceed the Nyquist frequency 0.5/dt; for
  // example, dt_s 0.05 allows fmax_hz up to 10.
  if (depths.size() < 1 || !(max_distance >= 0.0) || n_time < 2 || !(dt > 0.0) || !(fmax > 0.0) ||
      fmax > 0.5 / dt || !(step >= 0.0) || !(depth_points >= 0.0) || std::isinf(depth_points)) {
    PyErr_SetString(PyExc_ValueError,
                    "build_tables needs depths, max_distance_km >= 0, n_time >= 2, dt_s > 0, "
                    "0 < fmax_hz <= 1 / (2 dt_s) and a finite depth_points_per_wavelength >= 0");
    return nullptr;
  }
  std::vector<lf::CrustLayer> layers;
  std::vector<double> depths_km;
  if (!crust_layers(crust_rows, layers) || !source_depths(depths, depths_km)) return nullptr;
  // Safe because depths were already checked to be non-empty; the deepest source is used in the
  // default distance step.
  const double max_depth = *std::max_element(depths_km.begin(), depths_km.end());
  std::unique_ptr<lf::GreenTable> table;
  {
    // Everything inside this block uses only C++ data, which is why the interpreter lock can be
    // dropped while the table is computed; no Python API may be called until `unlocked` goes out
    // of scope.
    const ReleasedLock unlocked;
    const lf::FrequencyGrid grid = lf::frequency_grid(static_cast<std::size_t>(n_time), dt, fmax);
    // A step of 0 means the default, derived from the layers, the deepest source and fmax.
    const double dr = step > 0.0 ? step : lf::GreenTable::default_step_km(layers, max_depth, fmax);
    table = std::make_unique<lf::GreenTable>(layers, depths_km, max_distance, dr, grid, threads,
                                             lf::Top::FreeSurface, 1.0, lf::kEvanescentDecay,
                                             *precision, depth_points);
  }
  // The capsule takes ownership only if it was created. On failure, `table` still owns the pointer
  // and frees it when it goes out of scope, so the table is neither leaked nor freed twice.
  PyObject* capsule = PyCapsule_New(table.get(), kCapsuleName, free_table);
  if (capsule != nullptr) table.release();
  return capsule;
}

constexpr const char* grid_depths_parameters[] = {"crust", "depths_km", "fmax_hz",
                                                  "depth_points_per_wavelength"};
constexpr Signature grid_depths_signature{"grid_depths()", grid_depths_parameters, 2, 3};
constexpr const char* grid_depths_doc =
    "grid_depths(crust, depths_km, *, fmax_hz, depth_points_per_wavelength=8.0)\n--\n\n"
    "The depths at which build_tables computes the entries for sources at depths_km: a "
    "float64 array, without computing anything.";

// Mirrors the depth handling of build_tables without building a table, so callers can preview the
// grid cheaply. It runs with the lock held.
PyObject* grid_depths(PyObject*, const BoundArguments& in) {
  CArray<double, 2> crust_rows;
  CArray<double, 1> depths;
  double fmax = 0.0, depth_points = lf::kDepthPointsPerWavelength;
  if (!to_c_array(in["crust"], crust_rows) || !to_c_array(in["depths_km"], depths) ||
      !to_f64(in["fmax_hz"], fmax) || !to_f64(in["depth_points_per_wavelength"], depth_points))
    return nullptr;
  std::vector<lf::CrustLayer> layers;
  std::vector<double> depths_km;
  if (!crust_layers(crust_rows, layers) || !source_depths(depths, depths_km)) return nullptr;
  // Unlike build_tables, fmax has no dt here to bound it, so it must only be finite.
  if (depths_km.empty() || !(fmax > 0.0) || !std::isfinite(fmax) || !(depth_points >= 0.0) ||
      std::isinf(depth_points)) {
    PyErr_SetString(PyExc_ValueError,
                    "grid_depths needs depths, a finite fmax_hz > 0 and a finite "
                    "depth_points_per_wavelength >= 0");
    return nullptr;
  }
  // depth_grid receives the same inputs that build_tables passes to the table, so the two agree on
  // the grid depths.
  const lf::DepthGrid grid = lf::depth_grid(layers, depths_km, fmax, depth_points);
  Ref out = new_array<double, 1>({static_cast<npy_intp>(grid.depths_km.size())});
  if (!out) return nullptr;
  std::copy(grid.depths_km.begin(), grid.depths_km.end(), array_data<double>(out));
  return out.release();
}

constexpr const char* table_info_parameters[] = {"tables"};
constexpr Signature table_info_signature{"table_info()", table_info_parameters, 1};
constexpr const char* table_info_doc =
    "table_info(tables)\n--\n\nThe sampling of a table capsule: a dict.";

PyObject* table_info(PyObject*, const BoundArguments& in) {
  const lf::GreenTable* t = nullptr;
  if (!to_table(in["tables"], t)) return nullptr;
  const lf::FrequencyGrid& g = t->grid();
  // If a float cannot be created, returning drops the partly filled tuple through its Ref;
  // PyTuple_SET_ITEM steals each float's reference.
  const Ref depths = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(t->depths_km().size())));
  if (!depths) return nullptr;
  for (std::size_t i = 0; i < t->depths_km().size(); ++i) {
    PyObject* depth = PyFloat_FromDouble(t->depths_km()[i]);
    if (depth == nullptr) return nullptr;
    PyTuple_SET_ITEM(depths.get(), static_cast<Py_ssize_t>(i), depth);
  }
  // The "O" code adds its own reference to the depths tuple, so the dict keeps it after `depths`
  // releases its reference. max_distance_km is step × (count − 1); for example, 0.5 km with 401
  // distances gives 200 km.
  return Py_BuildValue(
      "{s:n,s:n,s:d,s:n,s:d,s:d,s:d,s:n,s:d,s:d,s:d,s:O,s:n,s:n}", "n_fft",
      static_cast<Py_ssize_t>(g.n_fft), "n_time", static_cast<Py_ssize_t>(g.n_time), "dt_s", g.dt_s,
      "n_freq", static_cast<Py_ssize_t>(g.n_freq), "fmax_hz", g.fmax_hz, "sigma", g.sigma,
      "distance_step_km", t->distance_step_km(), "distance_count",
      static_cast<Py_ssize_t>(t->distance_count()), "max_distance_km",
      t->distance_step_km() * static_cast<double>(t->distance_count() - 1), "ring_spacing_km",
      t->rule().ring_spacing_km, "wavenumber_step", t->rule().dk(), "depths_km", depths.get(),
      "nbytes", static_cast<Py_ssize_t>(t->bytes()), "grid_depth_count",
      static_cast<Py_ssize_t>(t->grid_depths_km().size()));
}

// Returns nullopt with ValueError set when the name does not match one of the three spellings
// exactly.
std::optional<lf::Quantity> quantity_named(std::string_view name) {
  if (name == "acceleration") return lf::Quantity::Acceleration;
  if (name == "velocity") return lf::Quantity::Velocity;
  if (name == "displacement") return lf::Quantity::Displacement;
  PyErr_SetString(
      PyExc_ValueError,
      format("quantity must be 'acceleration', 'velocity' or 'displacement', got '{}'", name)
          .c_str());
  return std::nullopt;
}

// The point sources of a synthesis, one entry per source in every array.
struct SourceArrays {
  CArray<std::int64_t, 1> depth_index;
  CArray<double, 1> north, east, onset, rise;
  CArray<double, 2> moment, rates;  // rates: none unless given
  bool has_rates = false;
  double rate_dt = 0.0;

  bool take(const BoundArguments& in) {
    // Decided first, so rate_samples is only converted when it was given; rate_dt_s is always
    // read, since it has a default.
    has_rates = !absent(in["rate_samples"]);
    return to_c_array(in["depth_index"], depth_index) && to_c_array(in["north_km"], north) &&
           to_c_array(in["east_km"], east) && to_c_array(in["moment"], moment) &&
           to_c_array(in["onset_s"], onset) && to_c_array(in["rise_time_s"], rise) &&
           (!has_rates || to_c_array(in["rate_samples"], rates)) &&
           to_f64(in["rate_dt_s"], rate_dt);
  }

  // The sources, checked against the table; nullopt with ValueError set.
  std::optional<std::vector<lf::PointSource>> sources(const lf::GreenTable& table) const {
    // The source count comes from depth_index, and every other array must match it, with moment
    // having six columns. The message also names the station arrays because same_size uses the
    // same text.
    const std::size_t n = depth_index.size();
    if (north.size() != n || east.size() != n || moment.size() != n || moment.size(1) != 6 ||
        onset.size() != n || rise.size() != n) {
      PyErr_SetString(PyExc_ValueError,
                      "every source array must have one entry per source (moment one row of 6), "
                      "and both station arrays one per station");
      return std::nullopt;
    }
    if (has_rates && rates.size() != n) {
      PyErr_SetString(PyExc_ValueError, "rate_samples must have one row per source");
      return std::nullopt;
    }
    std::vector<lf::PointSource> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t d = depth_index.data()[i];
      // The depth row must index the table's depths; a table with 3 depths accepts rows 0 to 2.
      // The signed check comes before the cast, so negative rows are caught.
      if (d < 0 || static_cast<std::size_t>(d) >= table.depths_km().size()) {
        PyErr_Format(PyExc_ValueError, "source %zu has depth row %lld; the table has %zu", i,
                     static_cast<long long>(d), table.depths_km().size());
        return std::nullopt;
      }
      std::optional<lf::SlipRate> rate = slip_rate(i);
      if (!rate) return std::nullopt;
      const std::span<const double> m = moment.row(i);
      out.push_back(lf::PointSource{.depth_index = static_cast<std::size_t>(d),
                                    .north_km = north.data()[i],
                                    .east_km = east.data()[i],
                                    .moment = {m[0], m[1], m[2], m[3], m[4], m[5]},
                                    .onset_s = onset.data()[i],
                                    .rate = std::move(*rate)});
    }
    return out;
  }

  // Source i's moment rate: a raised cosine of its rise time, or its row of samples.
  std::optional<lf::SlipRate> slip_rate(std::size_t i) const {
    lf::SlipRate rate{.rise_time_s = rise.data()[i], .samples = {}, .sample_dt_s = rate_dt};
    if (rate.rise_time_s > 0.0) return rate;
    if (!has_rates || !(rate_dt > 0.0)) {
      PyErr_Format(PyExc_ValueError,
                   "source %zu has no positive rise time and no sampled rate function", i);
      return std::nullopt;
    }
    const std::span<const double> row = rates.row(i);
    rate.samples.assign(row.begin(), row.end());
    // The samples are summed without dt, and the sum must be positive. For example, [0, 1, -1]
    // sums to 0 and is rejected, while [0, 1, 0] passes.
    double area = 0.0;
    for (double v : rate.samples) area += v;
    if (!(area > 0.0)) {
      PyErr_Format(PyExc_ValueError, "source %zu has a rate function of no area", i);
      return std::nullopt;
    }
    return rate;
  }
};

// A distinct name from the table capsule's, so to_table and to_sources each refuse the other's
// capsule.
constexpr const char* kSourcesCapsuleName = "varnett._lowfreq.Sources";

// Point sources prepared on a table: their moment-rate spectra times onset phases, computed once
// (lf::Synthesis) for every station summed afterwards. It holds the table's capsule, which the
// synthesis reads, and the box around the sources' epicentres.
struct PreparedSources {
  Ref tables;
  // Points into the object held by `tables`, so it stays valid as long as this struct holds that
  // reference.
  const lf::GreenTable* table = nullptr;
  std::vector<lf::PointSource> sources;
  std::unique_ptr<lf::Synthesis> synthesis;
  // These stay 0 when there are no sources.
  double north_min = 0.0, north_max = 0.0, east_min = 0.0, east_max = 0.0;
};

void free_sources(PyObject* capsule) {
  delete static_cast<PreparedSources*>(PyCapsule_GetPointer(capsule, kSourcesCapsuleName));
}

bool to_sources(const Argument& argument, const PreparedSources*& out) {
  return convert(argument, [&](PyObject* object) {
    out = static_cast<const PreparedSources*>(PyCapsule_GetPointer(object, kSourcesCapsuleName));
    return out != nullptr;
  });
}

// The sources of `arrays` on the table of the capsule `tables`, their factors computed on
// `threads`; null with ValueError set.
std::unique_ptr<PreparedSources> prepare(PyObject* tables, const lf::GreenTable& table,
                                         const SourceArrays& arrays, unsigned threads) {
  // Sources are checked while the lock is still held, because a failure must set a Python error.
  std::optional<std::vector<lf::PointSource>> sources = arrays.sources(table);
  if (!sources) return nullptr;
  auto out = std::make_unique<PreparedSources>();
  out->tables = Ref::borrow(tables);
  out->table = &table;
  out->sources = std::move(*sources);
  // minmax_element on an empty range would return end(), so the box is only taken when there are
  // sources.
  if (!out->sources.empty()) {
    const auto [north_min, north_max] =
        std::minmax_element(out->sources.begin(), out->sources.end(),
                            [](const auto& a, const auto& b) { return a.north_km < b.north_km; });
    const auto [east_min, east_max] =
        std::minmax_element(out->sources.begin(), out->sources.end(),
                            [](const auto& a, const auto& b) { return a.east_km < b.east_km; });
    out->north_min = north_min->north_km, out->north_max = north_max->north_km;
    out->east_min = east_min->east_km, out->east_max = east_max->east_km;
  }
  // The lock stays released for the rest of the function, covering only the synthesis
  // construction, and is taken back when `unlocked` is destroyed at return.
  const ReleasedLock unlocked;
  out->synthesis = std::make_unique<lf::Synthesis>(table, out->sources, threads);
  return out;
}

// Every station within the table's distances of every source; false with ValueError set. A
// station whose distance to the farthest corner of the sources' box is within them needs no
// look at the sources one by one.
bool within_table(const PreparedSources& prepared, std::span<const double> station_north,
                  std::span<const double> station_east) {
  const lf::GreenTable& table = *prepared.table;
  // The farthest distance the table covers is step × (count − 1).
  const double max_r = table.distance_step_km() * static_cast<double>(table.distance_count() - 1);
  for (std::size_t s = 0; s < station_north.size(); ++s) {
    const double n = station_north[s], e = station_east[s];
    // Every source lies inside the box, and the box point farthest from the station is the corner
    // at the larger offset on each axis. For a station at (0, 0) and a box of north 10 to 30 and
    // east −5 to 20, the corner distance is hypot(30, 20) ≈ 36.1 km. If that is within max_r, the
    // per-source loop is skipped.
    const double corner =
        std::hypot(std::max(std::abs(n - prepared.north_min), std::abs(n - prepared.north_max)),
                   std::max(std::abs(e - prepared.east_min), std::abs(e - prepared.east_max)));
    if (corner <= max_r) continue;
    for (const lf::PointSource& src : prepared.sources) {
      const double r = std::hypot(n - src.north_km, e - src.east_km);
      // Written negated so that a NaN distance also fails. With no sources this loop never runs,
      // so any station passes.
      if (!(r <= max_r)) {
        PyErr_Format(PyExc_ValueError,
                     "station %zu is %S km from a source, beyond the table's %S km", s,
                     float_text(r).get(), float_text(max_r).get());
        return false;
      }
    }
  }
  return true;
}

// The stations of a sum and the quantity of their records.
struct StationArrays {
  CArray<double, 1> north, east;
  // Acceleration is the default, matching the docstring.
  lf::Quantity quantity = lf::Quantity::Acceleration;

  bool take(const BoundArguments& in) {
    std::string_view quantity_name = "acceleration";
    if (!to_c_array(in["station_north_km"], north) || !to_c_array(in["station_east_km"], east) ||
        !to_text(in["quantity"], quantity_name))
      return false;
    const std::optional<lf::Quantity> named = quantity_named(quantity_name);
    // quantity_named has already set ValueError when the name is unknown, so false is returned
    // with the error in place.
    if (named) quantity = *named;
    return named.has_value();
  }
};

// Both station arrays of one length; false with ValueError set.
bool same_size(const StationArrays& stations) {
  // Shares its message with SourceArrays::sources, so both kinds of size mismatch read alike.
  if (stations.north.size() == stations.east.size()) return true;
  PyErr_SetString(PyExc_ValueError,
                  "every source array must have one entry per source (moment one row of 6), "
                  "and both station arrays one per station");
  return false;
}

// The stations' records summed over prepared sources: a new array, or null with an error set.
PyObject* station_records(const PreparedSources& prepared, const StationArrays& stations,
                          unsigned threads) {
  // Checked again here because sum_sources reaches this function without the check that synthesize
  // makes first.
  if (!same_size(stations)) return nullptr;
  const CArray<double, 1>& station_north = stations.north;
  const CArray<double, 1>& station_east = stations.east;
  if (!within_table(prepared, station_north.flat(), station_east.flat())) return nullptr;
  const std::size_t n_station = station_north.size();
  const std::size_t n_time = prepared.table->grid().n_time;
  // The layout is component-major: (component, station, sample).
  Ref out =
      new_array<double, 3>({3, static_cast<npy_intp>(n_station), static_cast<npy_intp>(n_time)});
  if (!out) return nullptr;
  double* result = array_data<double>(out);
  {
    // The station arrays' contiguous buffers and the output buffer are read and written without
    // the lock; no Python object is touched inside this block.
    const ReleasedLock unlocked;
    prepared.synthesis->records(station_north.flat(), station_east.flat(), stations.quantity,
                                threads, [&](std::size_t s, const std::vector<double>& record) {
                                  for (std::size_t c = 0; c < 3; ++c)
                                    std::copy_n(record.data() + c * n_time, n_time,
                                                result + (c * n_station + s) * n_time);
                                });
  }
  return out.release();
}

constexpr const char* prepare_sources_parameters[] = {
    "tables",  "depth_index", "north_km",     "east_km",   "moment",
    "onset_s", "rise_time_s", "rate_samples", "rate_dt_s", "threads"};
constexpr Signature prepare_sources_signature{"prepare_sources()", prepare_sources_parameters, 1,
                                              6};
constexpr const char* prepare_sources_doc =
    "prepare_sources(tables, *, depth_index, north_km, east_km, moment, onset_s, rise_time_s, "
    "rate_samples=None, rate_dt_s=0.0, threads=0)\n--\n\n"
    "Point sources on a table, as synthesize takes them, with their moment-rate spectra and "
    "onset phases computed once for every station that sum_sources sums afterwards. Returns a "
    "capsule, which holds the table's.";

// `tables` is the capsule object itself, and prepare keeps a reference to it, so the table
// outlives a sources capsule even if the caller drops its GreenTables.
PyObject* prepare_sources(PyObject*, const BoundArguments& in) {
  PyObject* tables = nullptr;
  const lf::GreenTable* table = nullptr;
  SourceArrays source_arrays;
  unsigned threads = 0;
  if (!to_table(in["tables"], table, &tables) || !source_arrays.take(in) ||
      !to_threads(in["threads"], threads))
    return nullptr;
  std::unique_ptr<PreparedSources> prepared = prepare(tables, *table, source_arrays, threads);
  if (!prepared) return nullptr;
  // Same ownership handoff as in build_tables: the unique_ptr gives up the object only once the
  // capsule exists.
  PyObject* capsule = PyCapsule_New(prepared.get(), kSourcesCapsuleName, free_sources);
  if (capsule != nullptr) prepared.release();
  return capsule;
}

constexpr const char* sum_sources_parameters[] = {"sources", "station_north_km", "station_east_km",
                                                  "quantity", "threads"};
constexpr Signature sum_sources_signature{"sum_sources()", sum_sources_parameters, 1, 2};
constexpr const char* sum_sources_doc =
    "sum_sources(sources, *, station_north_km, station_east_km, quantity='acceleration', "
    "threads=0)\n--\n\n"
    "Records (3, n_station, n_time) float64 of prepared sources (prepare_sources), as "
    "synthesize gives them.";

// The quantity is chosen at summing time, so one prepared set can give acceleration, velocity and
// displacement without being prepared again.
PyObject* sum_sources(PyObject*, const BoundArguments& in) {
  const PreparedSources* prepared = nullptr;
  StationArrays stations;
  unsigned threads = 0;
  if (!to_sources(in["sources"], prepared) || !stations.take(in) ||
      !to_threads(in["threads"], threads))
    return nullptr;
  return station_records(*prepared, stations, threads);
}

constexpr const char* synthesize_parameters[] = {
    "tables",    "depth_index", "north_km",         "east_km",         "moment",
    "onset_s",   "rise_time_s", "station_north_km", "station_east_km", "rate_samples",
    "rate_dt_s", "quantity",    "threads"};
constexpr Signature synthesize_signature{"synthesize()", synthesize_parameters, 1, 9};
constexpr const char* synthesize_doc =
    "synthesize(tables, *, depth_index, north_km, east_km, moment, onset_s, rise_time_s, "
    "station_north_km, station_east_km, rate_samples=None, rate_dt_s=0.0, "
    "quantity='acceleration', threads=0)\n--\n\n"
    "Records (3, n_station, n_time) float64, east, north and up, in cm/s^2 (cm/s, cm for "
    "'velocity', 'displacement'), summed over point sources: table depth row, position (km, "
    "local flat frame), moment tensor (n, 6) nn, ne, nd, ee, ed, dd in dyn cm (north, east, "
    "down), onset (s) and rise time (s) of a raised-cosine moment rate; a source with rise time "
    "<= 0 takes its row of rate_samples (sampled every rate_dt_s from its onset) instead. "
    "prepare_sources then sum_sources, in one call.";

PyObject* synthesize(PyObject*, const BoundArguments& in) {
  PyObject* tables = nullptr;
  const lf::GreenTable* table = nullptr;
  SourceArrays source_arrays;
  StationArrays stations;
  unsigned threads = 0;
  // same_size is checked before prepare, so mismatched station arrays fail before the moment-rate
  // work is spent.
  if (!to_table(in["tables"], table, &tables) || !source_arrays.take(in) || !stations.take(in) ||
      !to_threads(in["threads"], threads) || !same_size(stations))
    return nullptr;
  // The prepared sources live only for this call and are freed at return, together with their
  // reference to the tables capsule.
  const std::unique_ptr<PreparedSources> prepared = prepare(tables, *table, source_arrays, threads);
  if (!prepared) return nullptr;
  return station_records(*prepared, stations, threads);
}

// The empty entry at the end is the sentinel that Python uses to find the end of the method table.
PyMethodDef methods[] = {
    bound_method<crust_signature, &crust>("crust", crust_doc),
    bound_method<build_tables_signature, &build_tables>("build_tables", build_tables_doc),
    bound_method<grid_depths_signature, &grid_depths>("grid_depths", grid_depths_doc),
    bound_method<table_info_signature, &table_info>("table_info", table_info_doc),
    bound_method<synthesize_signature, &synthesize>("synthesize", synthesize_doc),
    bound_method<prepare_sources_signature, &prepare_sources>("prepare_sources",
                                                              prepare_sources_doc),
    bound_method<sum_sources_signature, &sum_sources>("sum_sources", sum_sources_doc),
    {},
};

// Run for each new module object after creation, as a multi-phase initialisation slot; any failure
// returns -1, which Python reports as a failed import.
int exec_module(PyObject* module) {
  return guarded(
      [&] {
        if (!prepare_module()) return -1;
        const Ref value = Ref::steal(PyFloat_FromDouble(lf::kReferenceFrequencyHz));
        if (!value) return -1;
        // PyModule_AddObjectRef does not steal the reference, so `value` still drops its own when
        // it goes out of scope.
        return PyModule_AddObjectRef(module, "REFERENCE_FREQUENCY_HZ", value.get());
      },
      -1);
}

}  // namespace

static PyModuleDef_Slot module_slots[] = {VARNETT_MODULE_SLOTS(exec_module)};

static PyModuleDef module_def = varnett::binding::module_definition(
    "varnett._lowfreq", "Low-frequency synthetics of the layered crust by wavenumber integration.",
    methods, module_slots);

// PyModuleDef_Init only returns the definition; the module is created afterwards and exec_module
// runs through the slots.
PyMODINIT_FUNC PyInit__lowfreq() {
  return PyModuleDef_Init(&module_def);
}
