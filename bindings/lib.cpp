// The extension module _varnett: the Python classes that turn caller data into the core's records.
//
// Every class is an immutable heap type holding one core value by value; it is built only through
// its constructor (`__new__`) and holds no references to Python objects. A constructor binds its
// arguments by name, converts them one by one in declaration order, validates, builds the core
// value and only then allocates the Python object, so a failed call leaves nothing behind.
//
// Layout of this file, on top of the shared binding layer (common.hpp):
//   1. the strided grid reader of the subfault grids
//   2. the class shells (`Shell`, `construct`, `dealloc`, `class_type`)
//   3. the classes
//   4. the module definition and its entry points
//
// A new class is a struct with `Held`, `name`, `qualified_name`, `doc`, `signature` and `build`
// (deriving from `PlainClass` or giving its own `properties`/`methods`), plus one line in
// `module_classes`.
// The binding layer first: it includes Python.h, which must come before the standard headers.
#include "common.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "input.hpp"
#include "sim.hpp"
#include "state.hpp"

namespace {

namespace config = tolvane::config;
namespace input = tolvane::input;
namespace sim = tolvane::sim;
namespace state = tolvane::state;
using tolvane::format;
using namespace varnett::binding;

// ---------------------------------------------------------------------------------------------
// 1. The strided grid reader

// A two-dimensional float32 grid read through its strides, so any layout works (Fortran order,
// transposed and reversed views). Elements are copied out with memcpy because a view may be
// unaligned.
class StridedGrid {
 public:
  // The grid keeps its own copy of the NdArray, and every read goes through that copy's data
  // pointer, so the underlying buffer must stay alive while the grid is in use; in FaultSegment's
  // build the arrays and their grids share one scope.
  explicit StridedGrid(const NdArray<float, 2>& array) : array_(array) {}

  // NumPy shapes are never negative, so the casts to size_t keep their values; rows() is the first
  // axis and columns() the second.
  std::size_t rows() const { return static_cast<std::size_t>(array_.shape[0]); }
  std::size_t columns() const { return static_cast<std::size_t>(array_.shape[1]); }
  // Used only for error messages; a 4-by-7 grid prints as "(4, 7)".
  std::string shape_text() const { return format("({}, {})", array_.shape[0], array_.shape[1]); }
  // Compares both dimensions only; two grids with the same shape may still have different strides
  // or layouts.
  bool same_shape(const StridedGrid& other) const { return array_.shape == other.array_.shape; }

  // The byte offset is row * strides[0] + column * strides[1], in signed npy_intp because reversed
  // views have negative strides. For example, a C-ordered 3x4 float32 grid has strides (16, 4), so
  // at(2, 1) reads 36 bytes in; the Fortran-ordered grid has strides (4, 12) and reads 20 bytes
  // in. There is no bounds check: callers keep row below rows() and column below columns().
  float at(std::size_t row, std::size_t column) const {
    const npy_intp offset = static_cast<npy_intp>(row) * array_.strides[0] +
                            static_cast<npy_intp>(column) * array_.strides[1];
    float value = 0.0f;
    std::memcpy(&value, array_.data + offset, sizeof value);
    return value;
  }

 private:
  // Held by value, including its shape, strides and data pointer.
  NdArray<float, 2> array_;
};

// ---------------------------------------------------------------------------------------------
// 2. Class shells

// The object layout of every class: the object header, then the held core value.
template <class Held>
struct Shell {
  // The header must be the first member so that a PyObject* handed out by the interpreter can be
  // reinterpreted as a Shell*, with `held` directly after it.
  PyObject ob_base;  // PyObject_HEAD
  Held held;
};

template <class W>
using ShellOf = Shell<typename W::Held>;

// Valid only when self really is an instance of W's class; extract_instance checks that first, and
// getters and methods receive their own instance as self.
template <class W>
const typename W::Held& held(PyObject* self) {
  return reinterpret_cast<ShellOf<W>*>(self)->held;
}

// Defaults for a class without properties or methods.
struct PlainClass {
  // Each table holds only the zeroed sentinel entry, so it is empty but still properly terminated
  // for the type slots.
  static inline PyGetSetDef properties[] = {{}};
  static inline PyMethodDef methods[] = {{}};
};

template <class W>
PyTypeObject* class_type();

// Moves a built value into a new instance of `type`.
template <class W>
PyObject* adopt(PyTypeObject* type, typename W::Held&& value) {
  static_assert(std::is_nothrow_move_constructible_v<typename W::Held>,
                "an instance is allocated before its value moves in; the move must not fail");
  static_assert(alignof(typename W::Held) <= alignof(std::max_align_t),
                "the interpreter's allocator only guarantees max_align_t alignment");
  // The instance is allocated only after build has succeeded, so a failed conversion never creates
  // a half-initialised object. For a heap type, the generic allocator also takes a reference to
  // the type, which dealloc gives back.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Until this placement new runs, the held storage is raw bytes. Because the move cannot throw,
  // no path leaves an allocated instance whose value dealloc would later destroy without it having
  // been built.
  new (&reinterpret_cast<ShellOf<W>*>(self)->held) typename W::Held(std::move(value));
  return self;
}

// tp_new: bind, convert and validate through W::build, then allocate. There is no tp_init.
template <class W>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The lambda returns nullptr as soon as binding or building fails, leaving the error from that
  // failing step in place. The second argument to guarded is the value returned when the exception
  // barrier stops the body.
  return guarded(
      [&]() -> PyObject* {
        // W::signature supplies the parameter names and how many of them may be passed by
        // position.
        BoundArguments arguments(W::signature);
        if (!arguments.bind(args, kwargs)) return nullptr;
        // An empty optional means build has already reported the failure; nothing has been
        // allocated yet.
        std::optional<typename W::Held> value = W::build(arguments);
        if (!value) return nullptr;
        return adopt<W>(type, std::move(*value));
      },
      nullptr);
}

template <class W>
void dealloc(PyObject* self) {
  // The type is read first because self no longer exists once tp_free has run.
  PyTypeObject* type = Py_TYPE(self);
  // The held value's destructor must run before tp_free releases the memory it lives in.
  std::destroy_at(&reinterpret_cast<ShellOf<W>*>(self)->held);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// W's type object, created once per process on first use. Immutable, not subclassable, without
// __dict__ or weak references; `__doc__` and `__text_signature__` both come from W::doc.
template <class W>
PyTypeObject* class_type() {
  // This atomic caches the type object for the whole process; every later call returns the same
  // pointer. Callers treat a nullptr result as a failure with the error already set.
  static std::atomic<PyObject*> created{nullptr};
  return reinterpret_cast<PyTypeObject*>(once_per_process(created, [] {
    // The slot tables are static, so they last as long as the process. The doc string starts with
    // a signature line ending in "\n--\n\n", which CPython splits into `__text_signature__` and
    // `__doc__`.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(W::doc)},
        {Py_tp_new, reinterpret_cast<void*>(&construct<W>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<W>)},
        {Py_tp_getset, W::properties},
        {Py_tp_methods, W::methods},
        {0, nullptr},
    };
    // Without Py_TPFLAGS_BASETYPE the class cannot be subclassed. Without Py_TPFLAGS_HAVE_GC it
    // does not take part in garbage collection, which fits because the held value holds no Python
    // objects. The basicsize is the whole shell, and itemsize 0 means every instance has a fixed
    // size.
    static PyType_Spec spec = {
        .name = W::qualified_name,
        .basicsize = static_cast<int>(sizeof(ShellOf<W>)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        .slots = slots,
    };
    // Returns a new type object, or nullptr with the error set if creation fails.
    return PyType_FromSpec(&spec);
  }));
}

// An instance of W's class (or of a subclass); `out` points into it while the caller holds it.
template <class W>
bool extract_instance(PyObject* object, const typename W::Held*& out) {
  // This may create the type on first use, so it can fail even before any type check has run.
  PyTypeObject* type = class_type<W>();
  if (type == nullptr) return false;
  // PyObject_TypeCheck also accepts subclasses, but none can exist because the types are not
  // subclassable.
  if (!PyObject_TypeCheck(object, type)) return raise_class_mismatch(object, W::name);
  // `out` points into the argument object and stays valid only while that object is alive.
  // HfConfig and SlipModel copy the value out, and Simulator::create uses it before build returns.
  out = &held<W>(object);
  return true;
}

template <class W>
bool to_instance(const Argument& argument, const typename W::Held*& out) {
  return convert(argument, [&](PyObject* object) { return extract_instance<W>(object, out); });
}

// Runs a getter's body through the exception barrier.
template <class Body>
PyObject* property(Body&& body) {
  return guarded(std::forward<Body>(body), nullptr);
}

// ---------------------------------------------------------------------------------------------
// 3. The classes

struct PySourceParameters : PlainClass {
  using Held = config::SourceParameters;
  static constexpr const char* name = "SourceParameters";
  static constexpr const char* qualified_name = "_varnett.SourceParameters";
  static constexpr const char* doc =
      "SourceParameters(*, corner_frequency_constant, corner_frequency_alpha, "
      "rupture_velocity_fraction, rupture_velocity_shallow, rupture_velocity_deep, "
      "rupture_velocity_sigma)\n--\n\n"
      "The earthquake source: how strong the high-frequency radiation is, and how fast the\n"
      "rupture travels.";
  // The names are listed in the same order as the conversions in build. In the signature below,
  // the count 0 means no argument may be passed by position, which matches the `*` in the doc.
  static constexpr const char* parameters[] = {
      "corner_frequency_constant", "corner_frequency_alpha", "rupture_velocity_fraction",
      "rupture_velocity_shallow",  "rupture_velocity_deep",  "rupture_velocity_sigma",
  };
  static constexpr Signature signature{"SourceParameters.__new__()", parameters, 0};

  static std::optional<Held> build(const BoundArguments& in) {
    // The value is value-initialised first, so any field that no conversion writes stays zero.
    Held source{};
    config::RuptureVelocity& rupture = source.rupture_velocity;
    // The conversions short-circuit, so the first bad argument stops the chain and later ones are
    // never read. Only the types are checked here; no ranges are checked.
    if (!to_f32(in["corner_frequency_constant"], source.czero) ||
        !to_f32(in["corner_frequency_alpha"], source.calpha) ||
        !to_f32(in["rupture_velocity_fraction"], rupture.frac) ||
        !to_f32(in["rupture_velocity_shallow"], rupture.shallow) ||
        !to_f32(in["rupture_velocity_deep"], rupture.deep) ||
        !to_f32(in["rupture_velocity_sigma"], rupture.rv_sig1)) {
      return std::nullopt;
    }
    return source;
  }
};

struct PyPathParameters : PlainClass {
  using Held = config::PathParameters;
  static constexpr const char* name = "PathParameters";
  static constexpr const char* qualified_name = "_varnett.PathParameters";
  static constexpr const char* doc =
      "PathParameters(*, rayset, path_duration_model)\n--\n\n"
      "The path from source to site shared by every station: which rays, and how duration grows\n"
      "with distance.";
  static constexpr const char* parameters[] = {"rayset", "path_duration_model"};
  static constexpr Signature signature{"PathParameters.__new__()", parameters, 0};

  static std::optional<Held> build(const BoundArguments& in) {
    std::vector<config::RayType> rayset;
    std::int32_t duration_code = 0;
    // Converts each sequence item to an int32 code, then wraps it in a RayType; a failed
    // extraction makes the whole sequence conversion fail.
    const auto ray_type = [](PyObject* item) -> std::optional<config::RayType> {
      std::int32_t code = 0;
      if (!extract_i32(item, code)) return std::nullopt;
      return config::RayType{code};
    };
    if (!to_sequence(in["rayset"], rayset, ray_type) ||
        !to_i32(in["path_duration_model"], duration_code)) {
      return std::nullopt;
    }
    // The take-off angle of a ray is defined only for non-negative codes, and the cost of a ray
    // grows with the Moho multiples its code asks for.
    for (const config::RayType ray : rayset) {
      // The checks run in list order, so for a list like [1, -2, 99] only the first offending code
      // is reported.
      if (ray.code < 0) {
        return raise(PyExc_ValueError,
                     format("ray type {} is negative; th1 would be undefined", ray.code));
      }
      if (ray.code > config::kMaxRayType) {
        return raise(PyExc_ValueError,
                     format("ray type {} is above {}, the largest supported ray type", ray.code,
                            config::kMaxRayType));
      }
    }
    // from_deck turns the raw deck code into a model, or returns nothing; the message names the
    // five accepted codes.
    const std::optional<config::PathDurationModel> model =
        config::PathDurationModel::from_deck(duration_code);
    if (!model) {
      return raise(PyExc_ValueError,
                   format("path_duration_model {} is not one of 0, 1, 2, 11, 12", duration_code));
    }
    // The checked rayset is moved into the value rather than copied.
    return Held{.rayset = std::move(rayset), .path_duration = *model};
  }
};

struct PySiteParameters : PlainClass {
  using Held = config::SiteParameters;
  static constexpr const char* name = "SiteParameters";
  static constexpr const char* qualified_name = "_varnett.SiteParameters";
  static constexpr const char* doc =
      "SiteParameters(*, fmax_hz)\n--\n\n"
      "The near-surface parameters shared by every station.\n"
      "\n"
      "Quarter-wavelength site amplification is always applied and is not a field here.";
  static constexpr const char* parameters[] = {"fmax_hz"};
  static constexpr Signature signature{"SiteParameters.__new__()", parameters, 0};

  // Only f_max_hz is taken from the caller; every other field stays value-initialised.
  static std::optional<Held> build(const BoundArguments& in) {
    Held site{};
    if (!to_f32(in["fmax_hz"], site.f_max_hz)) return std::nullopt;
    return site;
  }
};

struct PyRecordParameters : PlainClass {
  using Held = config::RecordParameters;
  static constexpr const char* name = "RecordParameters";
  static constexpr const char* qualified_name = "_varnett.RecordParameters";
  static constexpr const char* doc =
      "RecordParameters(*, duration_s, dt)\n--\n\n"
      "The shape of the record to produce.";
  static constexpr const char* parameters[] = {"duration_s", "dt"};
  static constexpr Signature signature{"RecordParameters.__new__()", parameters, 0};

  // Both values are converted without any range check; duration_s and dt are stored exactly as
  // given.
  static std::optional<Held> build(const BoundArguments& in) {
    Held record{};
    if (!to_f32(in["duration_s"], record.duration_s) || !to_f32(in["dt"], record.dt_s)) {
      return std::nullopt;
    }
    return record;
  }
};

struct PyHfConfig : PlainClass {
  using Held = config::HfConfig;
  static constexpr const char* name = "HfConfig";
  static constexpr const char* qualified_name = "_varnett.HfConfig";
  static constexpr const char* doc =
      "HfConfig(*, source, path, site, record)\n--\n\n"
      "Everything needed to simulate, with nothing about where the inputs came from.";
  static constexpr const char* parameters[] = {"source", "path", "site", "record"};
  static constexpr Signature signature{"HfConfig.__new__()", parameters, 0};

  // These pointers refer into the four argument instances. Each wrong class is reported through
  // raise_class_mismatch with the expected class name.
  static std::optional<Held> build(const BoundArguments& in) {
    const config::SourceParameters* source = nullptr;
    const config::PathParameters* path = nullptr;
    const config::SiteParameters* site = nullptr;
    const config::RecordParameters* record = nullptr;
    if (!to_instance<PySourceParameters>(in["source"], source) ||
        !to_instance<PyPathParameters>(in["path"], path) ||
        !to_instance<PySiteParameters>(in["site"], site) ||
        !to_instance<PyRecordParameters>(in["record"], record)) {
      return std::nullopt;
    }
    // Every part is copied by value, so the new HfConfig holds no pointer into the argument
    // objects once it is built.
    return Held{.source = *source, .path = *path, .site = *site, .record = *record};
  }
};

struct PyFaultSegment : PlainClass {
  using Held = input::Segment;
  static constexpr const char* name = "FaultSegment";
  static constexpr const char* qualified_name = "_varnett.FaultSegment";
  static constexpr const char* doc =
      "FaultSegment(*, longitude_deg, latitude_deg, strike_deg, dip_deg, rake_deg, top_depth_km, "
      "subfault_length_km, subfault_width_km, hypocentre_along_strike_km, "
      "hypocentre_down_dip_km, slip, rise_time_s, rupture_time_s, stress_drop_bars)\n--\n\n"
      "One fault segment: geometry plus the four subfault grids.\n"
      "\n"
      "Grids are `(down_dip, along_strike)` for `slip`/`rise`/`trup`/`stress_drop_bars` and the\n"
      "row order the `.stoch` format itself uses.";
  static constexpr const char* parameters[] = {
      "longitude_deg",
      "latitude_deg",
      "strike_deg",
      "dip_deg",
      "rake_deg",
      "top_depth_km",
      "subfault_length_km",
      "subfault_width_km",
      "hypocentre_along_strike_km",
      "hypocentre_down_dip_km",
      "slip",
      "rise_time_s",
      "rupture_time_s",
      "stress_drop_bars",
  };
  static constexpr Signature signature{"FaultSegment.__new__()", parameters, 0};

  static std::optional<Held> build(const BoundArguments& in) {
    // All scalar geometry goes straight into the builder; the grids are checked before any
    // subfault is added.
    input::SegmentBuilder builder{};
    NdArray<float, 2> slip_array, rise_array, rupture_array, stress_array;
    if (!to_f32(in["longitude_deg"], builder.fault_lon_deg) ||
        !to_f32(in["latitude_deg"], builder.fault_lat_deg) ||
        !to_f32(in["strike_deg"], builder.strike_deg) || !to_f32(in["dip_deg"], builder.dip_deg) ||
        !to_f32(in["rake_deg"], builder.rake_deg) ||
        !to_f32(in["top_depth_km"], builder.top_depth_km) ||
        !to_f32(in["subfault_length_km"], builder.subfault_length_km) ||
        !to_f32(in["subfault_width_km"], builder.subfault_width_km) ||
        !to_f32(in["hypocentre_along_strike_km"], builder.hypocentre_along_strike_km) ||
        !to_f32(in["hypocentre_down_dip_km"], builder.hypocentre_down_dip_km) ||
        !to_array(in["slip"], slip_array) || !to_array(in["rise_time_s"], rise_array) ||
        !to_array(in["rupture_time_s"], rupture_array) ||
        !to_array(in["stress_drop_bars"], stress_array)) {
      return std::nullopt;
    }
    // Each grid copies its NdArray, so reads can use any stride layout, including broadcast views.
    const StridedGrid slip(slip_array), rise(rise_array), rupture(rupture_array),
        stress(stress_array);

    // The other three grids are compared with slip, so if all four agree with slip, they all agree
    // with each other.
    if (!slip.same_shape(rise) || !slip.same_shape(rupture) || !slip.same_shape(stress)) {
      return raise(
          PyExc_ValueError,
          format("slip {}, rise_time_s {}, rupture_time_s {} and stress_drop_bars {} must "
                 "have the same shape -- they describe the same subfaults",
                 slip.shape_text(), rise.shape_text(), rupture.shape_text(), stress.shape_text()));
    }
    // Room for the subfaults first: a broadcast view can describe more cells than memory holds in
    // a few bytes, and the scan below would otherwise read every one of them before failing.
    // NumPy keeps the element count within npy_intp, so the product cannot overflow.
    builder.subfaults.reserve(slip.rows() * slip.columns());
    // The negated test also rejects NaN, because any comparison with NaN is false, and isfinite
    // rejects infinity. For example, -0.0 and NaN both fail, while 1e-30 passes. An empty grid
    // skips this loop and is caught by the next check.
    for (std::size_t row = 0; row < stress.rows(); ++row) {
      for (std::size_t column = 0; column < stress.columns(); ++column) {
        const float value = stress.at(row, column);
        if (!(value > 0.0f && std::isfinite(value))) {
          return raise(
              PyExc_ValueError,
              format("stress_drop_bars must be positive and finite everywhere; got {}", value));
        }
      }
    }
    // This comes after the shape check, so a set of matching (0, 5) grids reaches this point and
    // raises here.
    if (slip.rows() == 0 || slip.columns() == 0) {
      return raise(PyExc_ValueError, "a segment needs at least one subfault; got an empty grid");
    }

    // Row by row (down dip outer, along strike inner): the flat order of the slip model.
    builder.down_dip_count = slip.rows();
    // With these counts, flat index = row * along_strike_count + column; in a 2x3 grid, cell (1,
    // 2) becomes subfault 5.
    builder.along_strike_count = slip.columns();
    for (std::size_t row = 0; row < slip.rows(); ++row) {
      for (std::size_t column = 0; column < slip.columns(); ++column) {
        builder.subfaults.push_back(input::Subfault{
            .slip = input::Slip{.cm = slip.at(row, column)},
            .rise_time_s = rise.at(row, column),
            .rupture_time_s = rupture.at(row, column),
            .stress_drop_bars = stress.at(row, column),
        });
      }
    }
    // The rvalue-qualified build consumes the builder, including its subfault vector, and its
    // result becomes the returned value.
    return std::move(builder).build();
  }
};

struct PySlipModel {
  using Held = input::StochModel;
  static constexpr const char* name = "SlipModel";
  static constexpr const char* qualified_name = "_varnett.SlipModel";
  static constexpr const char* doc =
      "SlipModel(segments)\n--\n\n"
      "A whole slip model: one or more [`PyFaultSegment`].";
  static constexpr const char* parameters[] = {"segments"};
  // The count 1 lets `segments` be passed by position, which matches the doc's
  // "SlipModel(segments)".
  static constexpr Signature signature{"SlipModel.__new__()", parameters, 1};

  static std::optional<Held> build(const BoundArguments& in) {
    std::vector<input::Segment> segments;
    // Each item must be a FaultSegment instance, and its Segment is copied out, so the model owns
    // all of its segments independently of the Python objects.
    const auto segment_copy = [](PyObject* item) -> std::optional<input::Segment> {
      const input::Segment* segment = nullptr;
      if (!extract_instance<PyFaultSegment>(item, segment)) return std::nullopt;
      return *segment;
    };
    if (!to_sequence(in["segments"], segments, segment_copy)) return std::nullopt;
    // An empty sequence converts successfully and is rejected only here.
    if (segments.empty()) return raise(PyExc_ValueError, "a slip model needs at least one segment");
    return input::StochModel(std::move(segments));
  }

  static PyObject* subfault_count(PyObject* self, void*) {
    // Reads the total stored in the built model; it is not recounted from the segments.
    return property([&] { return PyLong_FromSize_t(held<PySlipModel>(self).subfault_count); });
  }

  // With set left as nullptr the property is read-only; the empty entry at the end terminates the
  // table.
  static inline PyGetSetDef properties[] = {
      {.name = "subfault_count",
       .get = &subfault_count,
       .set = nullptr,
       .doc = "Total subfaults across all segments",
       .closure = nullptr},
      {},
  };
  static inline PyMethodDef methods[] = {{}};
};

struct PyVelocityModel1D {
  using Held = std::vector<state::InputLayer>;  // cut at the Moho, without the air layer
  static constexpr const char* name = "VelocityModel1D";
  static constexpr const char* qualified_name = "_varnett.VelocityModel1D";
  static constexpr const char* doc =
      "VelocityModel1D(*, thickness_km, vp_km_s, vsh_km_s, density_g_cm3, quality_factor_p, "
      "quality_factor_s, vs_moho_km_s)\n--\n\n"
      "The 1-D velocity model, already truncated at the Moho.";
  static constexpr const char* parameters[] = {
      "thickness_km",     "vp_km_s",          "vsh_km_s",     "density_g_cm3",
      "quality_factor_p", "quality_factor_s", "vs_moho_km_s",
  };
  static constexpr Signature signature{"VelocityModel1D.__new__()", parameters, 0};

  static std::optional<Held> build(const BoundArguments& in) {
    // Thickness and the two quality factors are read as float32, while the velocities and density
    // are read as float64.
    NdArray<float, 1> thickness_array, qp_array, qs_array;
    NdArray<double, 1> vp_array, vsh_array, density_array;
    double vs_moho_km_s = 0.0;
    if (!to_array(in["thickness_km"], thickness_array) || !to_array(in["vp_km_s"], vp_array) ||
        !to_array(in["vsh_km_s"], vsh_array) || !to_array(in["density_g_cm3"], density_array) ||
        !to_array(in["quality_factor_p"], qp_array) ||
        !to_array(in["quality_factor_s"], qs_array) || !to_f64(in["vs_moho_km_s"], vs_moho_km_s)) {
      return std::nullopt;
    }
    std::optional<std::span<const float>> thickness, qp, qs;
    std::optional<std::span<const double>> vp, vsh, density;
    // read_flat gives each array as a span that views its buffer in place, without copying. It is
    // used only while the arrays are alive in this scope.
    if (!(thickness = read_flat(thickness_array)) || !(vp = read_flat(vp_array)) ||
        !(vsh = read_flat(vsh_array)) || !(density = read_flat(density_array)) ||
        !(qp = read_flat(qp_array)) || !(qs = read_flat(qs_array))) {
      return std::nullopt;
    }
    const std::array<std::size_t, 6> lengths = {thickness->size(), vp->size(), vsh->size(),
                                                density->size(),   qp->size(), qs->size()};
    // Every length is compared with the thickness length. For example, lengths [5, 5, 4, 5, 5, 5]
    // raise, and the message lists all six.
    if (std::any_of(lengths.begin(), lengths.end(),
                    [&](std::size_t length) { return length != lengths[0]; })) {
      return raise(PyExc_ValueError,
                   format("every layer property must have one entry per layer. Got lengths [{}, "
                          "{}, {}, {}, {}, {}] for (thickness_km, vp_km_s, vsh_km_s, "
                          "density_g_cm3, quality_factor_p, quality_factor_s)",
                          lengths[0], lengths[1], lengths[2], lengths[3], lengths[4], lengths[5]));
    }

    std::vector<state::InputLayer> layers;
    layers.reserve(lengths[0]);
    // depth_km is written as 0 for every layer; only the per-layer properties come from the
    // caller.
    for (std::size_t k = 0; k < lengths[0]; ++k) {
      layers.push_back(state::InputLayer{
          .depth_km = 0.0f,
          .thickness_km = (*thickness)[k],
          .vp_km_s = (*vp)[k],
          .vsh_km_s = (*vsh)[k],
          .density_g_cm3 = (*density)[k],
          .attenuation_p = (*qp)[k],
          .attenuation_s = (*qs)[k],
      });
    }
    // The result holds either the layers or a ModelError, and the error's message becomes a
    // ValueError.
    auto model = input::build_velocity_model(layers, vs_moho_km_s);
    if (const auto* error = std::get_if<input::ModelError>(&model)) {
      return raise(PyExc_ValueError, error->message());
    }
    return std::get<Held>(std::move(model));
  }

  static PyObject* layer_count(PyObject* self, void*) {
    // This counts the layers that build_velocity_model returned, which may differ from the number
    // of layers the caller passed in.
    return property([&] { return PyLong_FromSize_t(held<PyVelocityModel1D>(self).size()); });
  }

  static inline PyGetSetDef properties[] = {
      {.name = "layer_count",
       .get = &layer_count,
       .set = nullptr,
       .doc = "Layers remaining after Moho truncation.",
       .closure = nullptr},
      {},
  };
  static inline PyMethodDef methods[] = {{}};
};

struct PySimulator {
  using Held = sim::Simulator;
  static constexpr const char* name = "Simulator";
  static constexpr const char* qualified_name = "_varnett.Simulator";
  static constexpr const char* doc =
      "Simulator(config, slip_model, velocity_model)\n--\n\n"
      "A configured simulation, ready to run stations against.\n"
      "\n"
      "Built once per source; the station-independent work \xe2\x80\x94 the air layer, the "
      "slip-model\n"
      "normalisation, the moment scaling \xe2\x80\x94 happens here rather than per station.\n"
      "\n"
      "# Threads, not processes\n"
      "\n"
      "`run_stations` releases the GIL and takes `&self`, so one of these can be shared across a\n"
      "**dask thread pool**. It is deliberately not picklable: `dask.distributed` would need to\n"
      "send it between processes, and a silent re-normalisation on the far side is a worse\n"
      "failure than a loud one here.";
  static constexpr const char* parameters[] = {"config", "slip_model", "velocity_model"};
  // All three parameters may be passed by position, which matches the doc's "Simulator(config,
  // slip_model, velocity_model)".
  static constexpr Signature signature{"Simulator.__new__()", parameters, 3};

  static std::optional<Held> build(const BoundArguments& in) {
    const config::HfConfig* hf_config = nullptr;
    const input::StochModel* slip = nullptr;
    const std::vector<state::InputLayer>* layers = nullptr;
    if (!to_instance<PyHfConfig>(in["config"], hf_config) ||
        !to_instance<PySlipModel>(in["slip_model"], slip) ||
        !to_instance<PyVelocityModel1D>(in["velocity_model"], layers)) {
      return std::nullopt;
    }
    // create reads the three held values through the pointers while their argument objects are
    // still alive; a SimError becomes a ValueError.
    auto built = sim::Simulator::create(*hf_config, *slip, *layers);
    if (const auto* error = std::get_if<sim::SimError>(&built)) {
      return raise(PyExc_ValueError, error->message());
    }
    return std::get<Held>(std::move(built));
  }

  static constexpr const char* run_parameters[] = {"latitude_deg", "longitude_deg", "station_seed",
                                                   "kappa_s", "q_frequency_exponent"};
  // The count 0 makes every station argument keyword-only, which matches the `*` in run_doc.
  static constexpr Signature run_signature{"Simulator.run_stations()", run_parameters, 0};
  static constexpr const char* run_doc =
      "run_stations($self, *, latitude_deg, longitude_deg, station_seed, kappa_s, "
      "q_frequency_exponent)\n--\n\n"
      "Simulate a batch of stations.\n"
      "\n"
      "Returns acceleration in cm/s^2, shaped `(3, n_station, n_time)` with components\n"
      "ordered 090/000/vertical.";

  // The station arrays, read in place as flat buffers.
  struct Stations {
    std::span<const float> latitude, longitude;
    std::span<const std::uint64_t> seed;
    std::span<const float> kappa, q_exponent;
  };

  static std::optional<Stations> read_stations(const BoundArguments& in) {
    NdArray<float, 1> latitude, longitude, kappa, q_exponent;
    NdArray<std::uint64_t, 1> seed;
    if (!to_array(in["latitude_deg"], latitude) || !to_array(in["longitude_deg"], longitude) ||
        !to_array(in["station_seed"], seed) || !to_array(in["kappa_s"], kappa) ||
        !to_array(in["q_frequency_exponent"], q_exponent)) {
      return std::nullopt;
    }
    // The arrays are read one at a time, and the first that fails read_flat stops the call.
    Stations out;
    std::optional<std::span<const float>> f;
    std::optional<std::span<const std::uint64_t>> u;
    if (!(f = read_flat(latitude))) return std::nullopt;
    out.latitude = *f;
    if (!(f = read_flat(longitude))) return std::nullopt;
    out.longitude = *f;
    if (!(u = read_flat(seed))) return std::nullopt;
    out.seed = *u;
    if (!(f = read_flat(kappa))) return std::nullopt;
    out.kappa = *f;
    if (!(f = read_flat(q_exponent))) return std::nullopt;
    out.q_exponent = *f;

    // The latitude length sets the station count, and every other array must match it. Zero
    // stations is accepted and produces a (3, 0, n_time) result.
    const std::size_t n = out.latitude.size();
    if (out.longitude.size() != n || out.seed.size() != n || out.kappa.size() != n ||
        out.q_exponent.size() != n) {
      return raise(PyExc_ValueError,
                   format("every station array must have one entry per station. Got lengths [{}, "
                          "{}, {}, {}, {}] for (latitude_deg, longitude_deg, station_seed, "
                          "kappa_s, q_frequency_exponent)",
                          n, out.longitude.size(), out.seed.size(), out.kappa.size(),
                          out.q_exponent.size()));
    }
    return out;
  }

  // A zero-filled float32 array of shape (3, n_station, n_time) that owns its buffer; MemoryError
  // when the size overflows or cannot be allocated, before any station is simulated.
  static Ref result_array(std::size_t n_station, std::size_t n_time) {
    std::size_t elements = 0;
    // After the second multiplication, `elements` holds a byte count, not an element count. For
    // example, 1000 stations x 4096 samples gives 4,096,000 elements, times 12 gives 49,152,000
    // bytes, which fits within NPY_MAX_INTP.
    const bool fits =
        !__builtin_mul_overflow(n_station, n_time, &elements) &&
        !__builtin_mul_overflow(elements, std::size_t{3} * sizeof(float), &elements) &&
        elements <= static_cast<std::size_t>(NPY_MAX_INTP);
    if (!fits) {
      PyErr_SetString(PyExc_MemoryError,
                      format("a result of 3 components x {} stations x {} samples of float32 is "
                             "larger than memory can address",
                             n_station, n_time)
                          .c_str());
      // An empty Ref together with the MemoryError tells run_stations to return nullptr.
      return Ref();
    }
    // These casts keep their values because the product has just been shown to fit in npy_intp.
    npy_intp dims[3] = {3, static_cast<npy_intp>(n_station), static_cast<npy_intp>(n_time)};
    // A null result from PyArray_ZEROS becomes an empty Ref, which leads to the same nullptr
    // return in run_stations.
    return Ref::steal(PyArray_ZEROS(3, dims, NPY_FLOAT32, 0));
  }

  static PyObject* run_stations(PyObject* self, const BoundArguments& arguments) {
    const std::optional<Stations> stations = read_stations(arguments);
    if (!stations) return nullptr;
    const sim::Simulator& simulator = held<PySimulator>(self);
    const std::size_t n_station = stations->latitude.size();
    // n_time comes from the simulator rather than the arguments, so every station row has the same
    // length.
    const std::size_t n_time = simulator.ndata();
    Ref result = result_array(n_station, n_time);
    // The output buffer exists before any station runs, so a failed allocation costs no simulation
    // work.
    if (!result) return nullptr;
    // PyArray_ZEROS was asked for C order, so component c of station i starts at element (c *
    // n_station + i) * n_time.
    float* out = array_data<float>(result);
    {
      // While this scope holds the GIL released, simulate uses only the spans and the simulator,
      // never the Python API. The lock is taken back before result is released to the caller.
      const ReleasedLock unlocked;
      simulate(simulator, *stations, std::span<float>(out, 3 * n_station * n_time));
    }
    // release passes the array's reference on to the caller as the return value.
    return result.release();
  }

  // Stations one after another in input order; row c of station i goes to out[c][i][:].
  static void simulate(const sim::Simulator& simulator, const Stations& stations,
                       std::span<float> out) {
    const std::size_t n_station = stations.latitude.size();
    const std::size_t n_time = simulator.ndata();
    // With 2 stations and 100 samples, component 2 of station 1 starts at element (2 * 2 + 1) *
    // 100 = 500.
    for (std::size_t i = 0; i < n_station; ++i) {
      // Each station is named after its index, so the first station in the batch is "station-0".
      const sim::Station station{.longitude = stations.longitude[i],
                                 .latitude = stations.latitude[i],
                                 .name = format("station-{}", i),
                                 .kappa_s = stations.kappa[i],
                                 .q_exponent = stations.q_exponent[i]};
      // Each station gets its own seed from station_seed, taken at the same index as its other
      // values.
      const sim::Simulation record = simulator.run_station(station, stations.seed[i]);
      for (std::size_t c = 0; c < 3; ++c) {
        const std::span<const float> row = record.acc.row(c);
        std::copy(row.begin(), row.end(), out.begin() + (c * n_station + i) * n_time);
      }
    }
  }

  static inline PyGetSetDef properties[] = {{}};
  // bound_method ties run_signature and run_stations into one method entry, and the empty entry
  // terminates the table.
  static inline PyMethodDef methods[] = {
      bound_method<run_signature, &run_stations>("run_stations", run_doc),
      {},
  };
};

// ---------------------------------------------------------------------------------------------
// 4. The module

using ClassType = PyTypeObject* (*)();

// The module's classes, added in this order.
// clang-format off
constexpr ClassType module_classes[] = {
    &class_type<PyFaultSegment>,
    &class_type<PySlipModel>,
    &class_type<PyVelocityModel1D>,
    &class_type<PySourceParameters>,
    &class_type<PyPathParameters>,
    &class_type<PySiteParameters>,
    &class_type<PyRecordParameters>,
    &class_type<PyHfConfig>,
    &class_type<PySimulator>,
};
// clang-format on

// The execution step: NumPy's C API, the internal-error exception, then the classes. Type objects
// are shared by every execution of the module in the process; the first failure stops the step.
int exec_module(PyObject* module) {
  return guarded(
      [&] {
        // If preparation fails, the step ends before any class is added to the module.
        if (!prepare_module()) return -1;
        for (const ClassType class_type_of : module_classes) {
          PyTypeObject* type = class_type_of();
          // PyModule_AddType adds the type under the part of its name after the last dot, such as
          // "Simulator". A failure stops the step, and any types already added stay on the module.
          if (type == nullptr || PyModule_AddType(module, type) < 0) return -1;
        }
        return 0;
      },
      -1);
}

}  // namespace

// The slot macro registers exec_module as the module's execution step.
static PyModuleDef_Slot module_slots[] = {VARNETT_MODULE_SLOTS(exec_module)};

// The module definition has the name "_varnett" and an empty docstring.
static PyModuleDef module_def =
    varnett::binding::module_definition("_varnett", "", nullptr, module_slots);

PyMODINIT_FUNC PyInit__varnett() {
  // PyModuleDef_Init returns the definition for multi-phase initialisation; exec_module runs
  // later, when the interpreter executes the module.
  return PyModuleDef_Init(&module_def);
}

// The export hook of newer interpreters: the same slots, with the name and the (empty) docstring
// that PyModuleDef carries for PyInit__varnett given as slots of their own.
#if PY_VERSION_HEX >= 0x030F0000 && defined(PyMODEXPORT_FUNC) && defined(Py_mod_name)
static PyModuleDef_Slot module_export_slots[] = {
    {Py_mod_name, const_cast<char*>("_varnett")},
    {Py_mod_doc, const_cast<char*>("")},
    VARNETT_MODULE_SLOTS(exec_module),
};

// Hands back the static slot table, which lasts as long as the process.
PyMODEXPORT_FUNC PyModExport__varnett() {
  return module_export_slots;
}
#endif
