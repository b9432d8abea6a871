// Module entry: version check, multi-phase initialisation (sub-interpreters not
// supported), and the registration of everything in its fixed order.
#include "python/bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_taskel_lorvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Taskel Lorvane \xE2\x80\x94 deterministic vector search with Cauchy-Schwarz bounds";
    taskel_lorvane_py::register_records(m);
    taskel_lorvane_py::register_index(m);
    taskel_lorvane_py::register_speed(m);
    taskel_lorvane_py::register_functions(m);
}
