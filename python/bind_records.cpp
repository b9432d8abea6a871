// Enumerations, Config and SearchResult.
#include <pybind11/stl.h>

#include "index/index_config.h"
#include "index/search_result.h"
#include "python/bindings.h"

namespace taskel_lorvane_py {

using namespace taskel_lorvane;

// The three enumerations come first and each is loaded through the module's initialised_caster, so
// an enumeration instance made by __new__ alone raises TypeError before its value is read.
void register_records(py::module_& m) {
    py::enum_<Metric> metric(m, "Metric");
    // export_values also places each member on the module itself, so COSINE and L2 are reachable
    // both as Metric.COSINE and as module attributes; a second enumeration exporting the same
    // member name would overwrite the first on the module.
    metric.value("COSINE", Metric::COSINE).value("L2", Metric::L2).export_values();
    // The enumerations have a __getstate__ of their own, so reduce turns them into
    // copyreg.__newobj__ of the type plus that state, and pickling or copying round-trips them.
    with_reduce(metric);
    py::enum_<QuantMode> quant(m, "QuantMode");
    quant.value("INT8", QuantMode::INT8).value("NONE", QuantMode::NONE).export_values();
    with_reduce(quant);
    py::enum_<BasisMode> basis(m, "BasisMode");
    basis.value("RANDOM", BasisMode::RANDOM).value("PCA_CORPUS", BasisMode::PCA_CORPUS).export_values();
    with_reduce(basis);

    // Config gets a default constructor and every field read-write, so Python code builds one
    // empty and sets fields one by one.
    py::class_<Config> config(m, "Config");
    // reduce refuses pickling and copying of Config with TypeError unless the class has a
    // __getstate__ of its own.
    with_reduce(config)
        .def(py::init<>())
        .def_readwrite("dim", &Config::dim)
        .def_readwrite("seed", &Config::seed)
        .def_readwrite("metric", &Config::metric)
        .def_readwrite("quant", &Config::quant)
        .def_readwrite("basis", &Config::basis)
        .def_readwrite("pca_sample", &Config::pca_sample)
        .def_readwrite("pca_iterations", &Config::pca_iterations)
        .def_readwrite("stage1_dim", &Config::stage1_dim)
        .def_readwrite("stage2_dim", &Config::stage2_dim)
        .def_readwrite("k", &Config::k)
        .def_readwrite("k1_fraction", &Config::k1_fraction)
        .def_readwrite("k2_fraction", &Config::k2_fraction)
        .def_readwrite("k1_min", &Config::k1_min)
        .def_readwrite("k2_min", &Config::k2_min)
        .def_readwrite("k2_max", &Config::k2_max)
        .def_readwrite("modulation", &Config::modulation)
        .def_readwrite("postfilter", &Config::postfilter)
        .def_readwrite("normalize_input", &Config::normalize_input)
        .def_readwrite("early_exit", &Config::early_exit)
        .def_readwrite("n_threads", &Config::n_threads)
        .def_readwrite("audit_exhaustive", &Config::audit_exhaustive)
        .def_readwrite("scan_int8", &Config::scan_int8);

    // No constructor is bound, so Python code cannot create a SearchResult itself; it only meets
    // instances returned by other bound calls.
    py::class_<SearchResult> result(m, "SearchResult");
    // Every field is read-only, so results cannot be edited from Python after a search has filled
    // them.
    with_reduce(result)
        .def_readonly("indices", &SearchResult::indices)
        .def_readonly("k1", &SearchResult::k1)
        .def_readonly("k2", &SearchResult::k2)
        .def_readonly("k3", &SearchResult::k3)
        .def_readonly("latency_ms", &SearchResult::latency_ms)
        .def_readonly("bound_pairs", &SearchResult::bound_pairs)
        .def_readonly("bound_violations", &SearchResult::bound_violations)
        .def_readonly("modulation_gain", &SearchResult::modulation_gain)
        .def_readonly("pruned_by_bound", &SearchResult::pruned_by_bound)
        .def_readonly("pruned_by_prefilter", &SearchResult::pruned_by_prefilter)
        .def_readonly("exact_evals", &SearchResult::exact_evals)
        .def_readonly("audit_threshold", &SearchResult::audit_threshold)
        .def_readonly("audit_ids", &SearchResult::audit_ids)
        .def_readonly("audit_ubs", &SearchResult::audit_ubs)
        .def_readonly("audit_l2_lbs", &SearchResult::audit_l2_lbs)
        .def_readonly("audit_residuals", &SearchResult::audit_residuals)
        .def_readonly("recall_guarantee", &SearchResult::recall_guarantee);
}

}  // namespace taskel_lorvane_py
