#pragma once
// Registration functions of the module, called in this order by the module's
// execution step, and the array types shared by the bindings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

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

// Pickling and copying under protocols 0 and 1 go through copyreg, which calls
// the binding library's base type as a constructor; that throws a C++ error out
// of a C slot and the process aborts. Every class reduces as under protocol 2
// instead: enumerations round-trip by their state, the other classes raise the
// interpreter's own TypeError "cannot pickle ... object".
inline py::object reduce_ex(py::handle self, int protocol) {
    const py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
}

template <class Cls>
Cls& with_reduce_ex(Cls& cls) {
    cls.def("__reduce_ex__", &reduce_ex, py::arg("protocol"));
    return cls;
}

// Paths and library names reach the C library as C strings, which an embedded
// NUL would cut short (save_index("a\0.tlx") wrote "a"): refused, as Python's
// own open() refuses them, before the core sees them. what: "save_index: path".
inline void refuse_nul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        throw std::invalid_argument(std::string(what) + " must not contain a NUL byte");
    }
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
