#include "binding/ledger.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "binding/loop_end.hpp"

namespace mrcu::ledger {
namespace {

// Ordered by id, so what is reported together reads in the order it was made.
// Never destroyed: at the interpreter's exit it is emptied while Python still
// runs (exit_pass); an entry made after that is left to the end of the
// process rather than released without the interpreter.
std::map<Id, std::shared_ptr<Entry>> &entries() {
    static auto *map = new std::map<Id, std::shared_ptr<Entry>>();
    return *map;
}

Id last_id = 0;
ShieldedRunner shielded_runner = nullptr;
LoopReport loop_report = nullptr;
ExitReport exit_report = nullptr;
ExitName exit_name = nullptr;
bool exited = false;

// A process still being started is known by its intent alone: its holder
// gives the pid once it is spawned, which is kept in the entry. A holder
// that fails knows nothing.
void resolve_intent(Entry &entry) {
    if (entry.kind != Kind::Process || !entry.ref.is_none() || !entry.holder || entry.holder.is_none()) return;
    try {
        py::object pid = entry.holder();
        if (!pid.is_none()) entry.ref = std::move(pid);
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
    }
}

// What binding/loop_end.hpp tells of every watched loop's end (add() gives
// it): each entry of that loop forgets it, and when the loop was closed (not
// merely freed) those not named yet go through the loop report.
void loop_ended(PyObject *loop, bool closed) {
    std::vector<Id> ids;
    for (auto &[id, entry] : entries())
        if (entry->loop == loop) ids.push_back(id);
    for (Id id : ids) {
        std::shared_ptr<Entry> entry = find(id);
        if (!entry) continue;  // a report closed it
        entry->loop = nullptr;
        if (closed) resolve_intent(*entry);
        if (!closed || entry->named || !loop_report) continue;
        entry->named = true;
        // The handle keeps the entry alive while the report runs Python code
        // (another thread may close it meanwhile); what the report learns
        // (the id of what a creation made) stays with the entry.
        loop_report(*entry);
    }
}

}  // namespace

Id add(Kind kind, py::object holder, py::object ref, py::object other, py::object session_id) {
    py::object loop = running_loop_or_none();
    Entry entry{kind, std::move(holder), std::move(ref), std::move(other), std::move(session_id)};
    if (!loop.is_none()) {
        entry.loop = loop.ptr();
        watch_close(loop, loop_ended);
    }
    Id id = ++last_id;
    entries().emplace(id, std::make_shared<Entry>(std::move(entry)));
    return id;
}

Id add_intent(Kind kind, py::object holder, py::object session_id) {
    Id id = add(kind, std::move(holder), py::none(), py::none(), std::move(session_id));
    entries().at(id)->creating = true;
    return id;
}

void created(Id id, py::object ref) {
    std::shared_ptr<Entry> entry = find(id);
    if (!entry) return;
    entry->ref = std::move(ref);
    entry->creating = false;
}

void close_entry(Id id) {
    if (id == 0) return;
    auto found = entries().find(id);
    if (found == entries().end()) return;
    // The references go after the entry has left the map: a finalizer they
    // run may write or close entries itself.
    std::shared_ptr<Entry> gone = std::move(found->second);
    entries().erase(found);
}

std::shared_ptr<Entry> find(Id id) {
    auto found = entries().find(id);
    return found == entries().end() ? nullptr : found->second;
}

std::shared_ptr<Entry> creating_of(Kind kind, py::handle holder) {
    for (auto &[id, entry] : entries())
        if (entry->kind == kind && entry->creating && entry->holder.is(holder) && (!entry->ref || entry->ref.is_none())) return entry;
    return nullptr;
}

namespace {

std::vector<Id> ids_of(Kind kind, py::handle ref) {
    std::vector<Id> ids;
    if (ref.is_none()) return ids;
    for (auto &[id, entry] : entries()) {
        if (entry->kind != kind || !entry->ref || entry->ref.is_none()) continue;
        int same = PyObject_RichCompareBool(entry->ref.ptr(), ref.ptr(), Py_EQ);
        if (same < 0) PyErr_Clear();
        if (same == 1) ids.push_back(id);
    }
    return ids;
}

}  // namespace

Id find_ref(Kind kind, py::handle ref) {
    std::vector<Id> ids = ids_of(kind, ref);
    return ids.empty() ? 0 : ids.front();
}

void close_ref(Kind kind, py::handle ref) {
    for (Id id : ids_of(kind, ref)) close_entry(id);
}

void successors_survive(Id id) {
    std::shared_ptr<Entry> predecessor = find(id);
    if (!predecessor) return;
    for (Id successor : predecessor->successors)
        if (std::shared_ptr<Entry> entry = find(successor)) entry->survives = true;
}

void confirm_ref(py::handle ref) {
    for (Id id : ids_of(Kind::Predecessor, ref)) {
        entries().at(id)->confirmed = true;
        successors_survive(id);
    }
}

void set_shielded_runner(ShieldedRunner fn) { shielded_runner = fn; }

py::object run_shielded(py::object awaitable, double limit) {
    if (!shielded_runner) raise(PyExc_RuntimeError, "the package's runner is not loaded");
    return shielded_runner(std::move(awaitable), limit);
}

void set_reports(LoopReport at_loop_close, ExitReport at_exit, ExitName name_at_exit) {
    loop_report = at_loop_close;
    exit_report = at_exit;
    exit_name = name_at_exit;
}

namespace {

// The state letter and the parent of `pid` from /proc/<pid>/stat ('\0' when
// there is no such process).
std::pair<char, long> process_state(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return {'\0', 0};
    // The name is in parentheses and may hold anything: read after the last ')'.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return {'\0', 0};
    std::istringstream rest(text.substr(close + 1));
    char state = '\0';
    long parent = 0;
    rest >> state >> parent;
    return {state, parent};
}

bool running_child(long pid) {
    if (pid <= 0) return false;
    auto [state, parent] = process_state(pid);
    return state != '\0' && state != 'Z' && state != 'X' && parent == static_cast<long>(::getpid());
}

}  // namespace

bool end_child(long pid, int signal) {
    if (!running_child(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), signal) == 0;
}

bool await_child_end(long pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running_child(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

// The processes below `pid` (its children, theirs, ...), read from /proc.
std::vector<long> descendants_of(long pid) {
    std::vector<std::pair<long, long>> parents;  // (pid, parent)
    if (DIR *proc = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(proc)) {
            char *end = nullptr;
            long found = std::strtol(entry->d_name, &end, 10);
            if (found <= 0 || *end != '\0') continue;
            auto [state, parent] = process_state(found);
            if (state != '\0') parents.emplace_back(found, parent);
        }
        ::closedir(proc);
    }
    std::vector<long> below, todo{pid};
    while (!todo.empty()) {
        long at = todo.back();
        todo.pop_back();
        for (auto [child, parent] : parents) {
            if (parent != at) continue;
            below.push_back(child);
            todo.push_back(child);
        }
    }
    return below;
}

}  // namespace

bool kill_child(long pid) {
    if (!running_child(pid)) return true;
    // Its own processes first, while they are still known as its.
    for (long below : descendants_of(pid)) ::kill(static_cast<pid_t>(below), SIGKILL);
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

void forget_inherited() {
    // Taken out first, as in close_entry(): dropping the references may run
    // finalizers that touch the ledger.
    std::map<Id, std::shared_ptr<Entry>> inherited;
    inherited.swap(entries());
}

void exit_pass(double bound) {
    if (exited) return;
    exited = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
    std::vector<Id> ids;
    for (auto &[id, entry] : entries()) ids.push_back(id);
    std::optional<py::error_already_set> interrupted;
    for (Id id : ids) {
        auto found = entries().find(id);
        if (found == entries().end()) continue;
        // Taken out first: the report runs Python code (a provider's blocking
        // call), during which another thread may write or close entries.
        Entry entry = std::move(*found->second);
        entries().erase(found);
        if (interrupted) {
            if (exit_name) exit_name(entry, "not tried: the exit pass was interrupted");
            continue;
        }
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        try {
            resolve_intent(entry);
            if (exit_report) exit_report(entry, left > 0 ? left : 0.0);
        } catch (py::error_already_set &e) {
            interrupted.emplace(std::move(e));
            if (exit_name) exit_name(entry, "interrupted while it was tried");
        }
    }
    if (interrupted) throw std::move(*interrupted);
}

}  // namespace mrcu::ledger
