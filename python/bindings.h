#pragma once
// Registration functions of the module, called in this order by the module's
// execution step, and the array types shared by the bindings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "index/index_config.h"
#include "index/lorvane_l2.h"
#include "index/search_result.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane_py {

namespace py = pybind11;

// Forced-cast conversion (the index): any array-like input, unsafe casting.
using ForcedF32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ForcedU8 = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;
// Safe conversion (the engine and the GPU stage-1 functions): existing arrays
// are converted only where NumPy's safe casting allows.
using SafeF32 = py::array_t<float, py::array::c_style>;
using SafeU8 = py::array_t<uint8_t, py::array::c_style>;

void register_records(py::module_& m);    // Metric, QuantMode, BasisMode, Config, SearchResult
void register_index(py::module_& m);      // LorvaneL2
void register_speed(py::module_& m);      // SpeedEngine
void register_functions(py::module_& m);  // module functions

// Pickling and copying under protocols 0 and 1, and object.__reduce__ itself,
// go through copyreg, which calls the binding library's base type as a
// constructor; that throws a C++ error out of a C slot and the process aborts.
// Every class reduces as the interpreter does under protocol 2 instead:
// enumerations round-trip by their state, the other classes raise the
// interpreter's own TypeError "cannot pickle ... object".
//
// object.__reduce_ex__ hands the work to a class's own __reduce__ under every
// protocol, so __reduce__ alone serves both and makes the protocol-2
// reduction itself: a type with a __getstate__ of its own (the enumerations)
// reduces to copyreg.__newobj__ of the type and that state; any other type
// holds its state in native memory that no reduction can see. __getnewargs__
// is not consulted: a subclass that wants to be pickled defines its own
// __reduce__, which __reduce_ex__ then calls.
inline py::object reduce(py::handle self) {
    const py::handle cls = py::type::handle_of(self);
    const py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (cls.attr("__getstate__").is(object_type.attr("__getstate__"))) {
        PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object state = self.attr("__getstate__")();
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(cls), std::move(state),
                          py::none(), py::none());
}

template <class Cls>
Cls& with_reduce(Cls& cls) {
    cls.def("__reduce__", &reduce);
    return cls;
}

// An instance made by __new__ alone (T.__new__(T)) holds no native object: the
// binding library would allocate one on the first call that loads it, leave it
// uninitialised, and let the call read it. Every bound class is loaded through
// the casters at the end of this header, which call this first: such an
// instance raises TypeError before anything is allocated or read. An instance
// that owns its object got it with its holder (from __init__ or from a value
// returned by the module); one that does not own it refers to an object held
// elsewhere.
inline void refuse_uninitialised(py::handle src, const py::detail::type_info* bound) {
    if (!src || bound == nullptr || !PyType_IsSubtype(Py_TYPE(src.ptr()), bound->type)) return;
    auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
    const py::detail::value_and_holder vh = inst->get_value_and_holder(bound, /*throw_if_missing=*/false);
    if (vh.inst == nullptr) return;
    if (vh.value_ptr() != nullptr && (vh.holder_constructed() || !inst->owned)) return;
    const std::string name = py::str(py::type::handle_of(src).attr("__name__"));
    const std::string bound_name = py::str(py::handle(reinterpret_cast<PyObject*>(bound->type)).attr("__name__"));
    throw py::type_error(name + " object is not initialised: " + bound_name + ".__init__() has not run");
}

// Paths and library names reach the C library as C strings, which an embedded
// NUL would cut short (save_index("a\0.tlx") wrote "a"): refused, as Python's
// own open() refuses them, before the core sees them. what: "save_index: path".
inline void refuse_nul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string(what) + " must not contain a NUL byte");
    }
}

// The Python objects an output becomes.
enum class PyOutput {
    IntList,    // a list of ints
    IntLists,   // a list of lists of ints
    FloatArray  // a float32 array
};

// Bytes an output of `values` values needs: the native table (native_width
// bytes per value; 0 when it exists already) and the Python objects it becomes.
// A list holds an 8-byte slot per item and each int object takes about 32
// bytes; IntLists counts the `lists` inner lists' headers and native vectors.
inline double output_bytes(PyOutput kind, double values, double native_width, double lists = 0.0) {
    values = std::max(values, 0.0);
    lists = std::max(lists, 0.0);
    constexpr double kSlot = 8.0, kInt = 32.0, kListHeader = 56.0, kVectorHeader = 24.0;
    switch (kind) {
        case PyOutput::IntList:
            return kListHeader + values * (native_width + kSlot + kInt);
        case PyOutput::IntLists:
            return kListHeader + lists * (kSlot + kListHeader + kVectorHeader) + values * (native_width + kSlot + kInt);
        case PyOutput::FloatArray:
            return values * (native_width + 4.0);
    }
    return 0.0;
}

// Refuses with MemoryError an output, sized by the caller's arguments alone,
// that cannot fit in the machine's physical memory: filling it would get the
// process killed by the kernel before Python could see an exception. Called
// before anything of the output is allocated.
inline void refuse_unfit_output(const char* what, double bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return;  // unknown: nothing to compare with
    const double memory = static_cast<double>(pages) * static_cast<double>(page);
    if (bytes <= memory) return;
    char msg[256];
    std::snprintf(msg, sizeof(msg),
                  "%s: the output needs %.0f bytes (%.1f GB), more than this machine's %.0f bytes (%.1f GB) of "
                  "physical memory",
                  what, bytes, bytes / 1e9, memory, memory / 1e9);
    PyErr_SetString(PyExc_MemoryError, msg);
    throw py::error_already_set();
}

// A float32 array of zeros from a lazily zeroed allocation (numpy.zeros): an
// output that nothing may write (a shape from a refused file's header, a scan
// that found no device) touches none of its memory.
inline py::array_t<float> lazy_zeros(const std::vector<py::ssize_t>& shape) {
    return py::module_::import("numpy").attr("zeros")(shape, "float32").cast<py::array_t<float>>();
}

// An owner that keeps a Python object alive for as long as the index borrows
// memory from it; released with the interpreter lock held.
inline std::shared_ptr<const void> keep_alive(py::object obj) {
    auto* held = new py::object(std::move(obj));
    return std::shared_ptr<const void>(held, [](const void* p) {
        py::gil_scoped_acquire gil;
        delete static_cast<const py::object*>(p);
    });
}

}  // namespace taskel_lorvane_py

namespace pybind11 {
namespace detail {

// The module's casters of its bound classes: the binding library's own (its
// enumeration caster for the enumerations, which returns copies), after the
// check above. Visible in every source file of the module (each includes this
// header before it binds anything), so that every method, property and
// argument of these types goes through them.
template <class T>
using library_caster = std::conditional_t<std::is_enum<T>::value, type_caster_enum_type<T>, type_caster_base<T>>;

template <class T>
class initialised_caster : public library_caster<T> {
    using Base = library_caster<T>;

  public:
    bool load(handle src, bool convert) {
        // The class's record, looked up once it exists (it lives as long as
        // the interpreter; every load holds the interpreter lock).
        static const type_info* bound = nullptr;
        if (bound == nullptr) bound = get_type_info(typeid(T));
        taskel_lorvane_py::refuse_uninitialised(src, bound);
        return Base::load(src, convert);
    }
};

template <>
class type_caster<taskel_lorvane::Config> : public initialised_caster<taskel_lorvane::Config> {};
template <>
class type_caster<taskel_lorvane::SearchResult> : public initialised_caster<taskel_lorvane::SearchResult> {};
template <>
class type_caster<taskel_lorvane::LorvaneL2> : public initialised_caster<taskel_lorvane::LorvaneL2> {};
template <>
class type_caster<taskel_lorvane::SpeedEngine> : public initialised_caster<taskel_lorvane::SpeedEngine> {};
template <>
class type_caster<taskel_lorvane::Metric> : public initialised_caster<taskel_lorvane::Metric> {};
template <>
class type_caster<taskel_lorvane::QuantMode> : public initialised_caster<taskel_lorvane::QuantMode> {};
template <>
class type_caster<taskel_lorvane::BasisMode> : public initialised_caster<taskel_lorvane::BasisMode> {};

}  // namespace detail
}  // namespace pybind11
