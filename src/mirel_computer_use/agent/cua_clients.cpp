// mirel_computer_use.agent.cua, litellm's cached clients of a loop at the
// loop's end.
#include <utility>

#include "binding/loop_end.hpp"
#include "binding/optional_import.hpp"
#include "mirel_computer_use/agent/cua_parts.hpp"

namespace mrcu::agent::cua {
namespace {

// litellm keeps the clients of its model calls in one cache for the whole
// process, each under a key that ends with "-" and the id of the loop that
// was running when it was made; an async client holds that loop. Nothing
// takes an entry out when its loop ends: it stays until it expires (an hour)
// or 200 newer entries push it out, and keeps its closed loop alive. So a
// loop on which a run started takes its own entries out of the cache (with
// the cache's delete_cache()) when it shuts its async generators down, and
// closes them while it still can: an aiohttp session collected unclosed
// reports itself as an error through its loop. Entries of other loops, and
// those made while no loop ran, stay.
//
// A loop closed without that shut-down (driven by hand) leaves its entries
// to the cache's own expiry: its sessions can no longer be closed, and
// dropped unclosed each would report.
constinit ImportedName litellm_module{"litellm"};
constinit Name n_clients_cache{"in_memory_llm_clients_cache"};
constinit Name n_key_with_loop{"update_cache_key_with_event_loop"};
constinit Name n_cache_dict{"cache_dict"};
constinit Name n_delete_cache{"delete_cache"};
constinit Name n_loop_suffix{"_loop_suffix"};

// How long a loop's shut-down waits for its clients' closes: a close that
// hangs (a connection that never answers) holds the loop's end no longer.
constexpr double kCloseSeconds = 5.0;

// litellm's client cache, or a null object when litellm is not loaded or
// has none.
py::object clients_cache() {
    if (!try_import(litellm_module)) return py::object();
    PyObject *raw = nullptr;
    if (get_optional_attr(litellm_module().ptr(), n_clients_cache.ptr(), &raw) < 0) throw py::error_already_set();
    py::object cache = py::reinterpret_steal<py::object>(raw);
    if (cache && cache.is_none()) return py::object();
    return cache;
}

void loop_clients_init(py::object self, py::str suffix) { self.attr(n_loop_suffix) = suffix; }

// The cache's entries keyed to this object's loop, taken out of it; their
// values. Keys are listed first: a run on another thread's loop may add its
// own while delete_cache() (Python code) lets that thread in.
py::list take_loop_entries(py::handle self, py::handle cache) {
    py::object suffix = self.attr(n_loop_suffix);
    py::object entries = cache.attr(n_cache_dict);
    py::list taken;
    for (py::handle key : py::list(entries)) {
        if (!PyUnicode_Check(key.ptr())) continue;
        Py_ssize_t ends = PyUnicode_Tailmatch(key.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (ends < 0) throw py::error_already_set();
        if (!ends) continue;
        py::object value = entries.attr("get")(key);
        call_method(cache, n_delete_cache, key);
        if (!value.is_none()) taken.append(value);
    }
    return taken;
}

// The loop shuts its async generators down: its clients leave the cache and
// are closed, within kCloseSeconds. A client whose close fails or hangs is
// dropped all the same: the loop ends either way.
Coro loop_clients_aclose(py::object self) {
    py::object cache = clients_cache();
    if (!cache) co_return none();
    py::list closes;
    for (py::handle client : take_loop_entries(self, cache)) {
        PyObject *close = nullptr;
        if (get_optional_attr(client.ptr(), "close", &close) < 0) throw py::error_already_set();
        if (!close) continue;
        py::object closing;
        try {
            closing = call_function(py::reinterpret_steal<py::object>(close));
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            continue;
        }
        if (truthy(imp::inspect_isawaitable()(closing))) closes.append(closing);
    }
    if (py::len(closes) == 0) co_return none();
    py::object all_closed = imp::asyncio_gather()(*closes, py::arg("return_exceptions") = true);
    // Given up at the bound (the closes are cancelled); the loop ends either way.
    co_await try_await(imp::asyncio_wait_for()(std::move(all_closed), kCloseSeconds));
    co_return none();
}

}  // namespace

void drop_litellm_clients_at_loop_end() {
    py::object loop = running_loop_or_none();
    if (loop.is_none()) return;
    State &s = *state;
    if (s.loop_clients.is_none()) s.loop_clients = imp::weakref_weak_key_dictionary()();
    int known = PySequence_Contains(s.loop_clients.ptr(), loop.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) return;
    py::object cache = clients_cache();
    if (!cache) return;
    PyObject *raw = nullptr;
    if (get_optional_attr(cache.ptr(), n_key_with_loop.ptr(), &raw) < 0) throw py::error_already_set();
    if (!raw) return;
    // The cache's own keying, asked while the loop runs: what it appends to
    // the keys of this loop's entries. None appended, no entry is this loop's.
    py::object suffix = call_function(py::reinterpret_steal<py::object>(raw), py::str(""));
    if (!PyUnicode_Check(suffix.ptr()) || PyUnicode_GetLength(suffix.ptr()) == 0) return;
    py::object clients = s.loop_clients_class(suffix);
    if (!close_at_loop_end(loop, clients)) return;
    // Kept here, under the loop held weakly, for as long as the loop lives:
    // the loop's hook holds what it closes weakly. A loop without weak
    // references leaves its clients to expire.
    if (PyObject_SetItem(s.loop_clients.ptr(), loop.ptr(), clients.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void init_loop_clients(py::module_ &m, State &s) {
    s.loop_clients_class = ClassBuilder(m, "_LoopClients")
                               .doc("litellm's cached clients of one event loop, taken out of its cache and closed when the loop\n"
                                    "shuts its async generators down.")
                               .def("__init__", loop_clients_init, {"self", "suffix"})
                               .def("aclose", loop_clients_aclose, {"self"},
                                    "Takes the loop's entries out of litellm's client cache and closes them.")
                               .build();
}

}  // namespace mrcu::agent::cua
