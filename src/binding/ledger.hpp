// The process's one ledger of what the package has made outside and not yet
// closed: a desktop, a snapshot minted but not yet in the caller's hands, a
// replaced token whose snapshot is being deleted, a stored conversation that
// no token names, a process the package started (the recorder's browser
// driver), a temporary folder (the recorder's video folder).
//
// An entry is written before the outside call that makes the thing (a
// desktop's creation or restore, a snapshot's, a child process's start),
// while its id is not yet known, and closed (removed) when the thing is gone
// or has reached the caller: a loop closed during the call never resumes the
// code that would write it. A creation that its loop's end cuts off stays
// `creating`: the provider is told that nobody will take what it makes (the
// exit pass ends what it made, or names it). Whatever ends a run, a loop or
// the process deals with what is left: the shielded work of each thing
// (binding/loop_end.hpp carries it through a loop's shut-down), and for what
// is still here when a loop closes, and at the interpreter's exit, the
// reports that the package's runner registers (set_reports). At a loop's
// close they name each thing with its id in a WARNING (a child process is
// sent its signal instead); at the exit they try a desktop or a snapshot once
// more through its provider's blocking call and end a child process, and
// name what is still left.
//
// The ledger stands on binding/loop_end.hpp, never the other way: add() has
// the entry's loop watched there and gives the ledger's own reaction to a
// loop's end, so the code of a loop's end needs nothing of the ledger.
//
// The entries are plain C++ records holding references to objects that exist
// anyway (the provider object, an id's text), so a live session costs the
// cycle collector no object of its own here. They are read and written with
// the interpreter lock held, from the threads that run the loops.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "binding/capi.hpp"

namespace mrcu::ledger {

enum class Kind : std::uint8_t {
    Desktop,      // ref: the desktop's id (or None); holder: the provider object
    Snapshot,     // a snapshot minted, not yet handed over: ref its id, other its history; holder: the provider object
    Predecessor,  // a replaced token being deleted: ref its snapshot (None once deleted), other its history;
                  // holder: the provider object deleting it (None until its release begins)
    History,      // a stored conversation no token names: ref its URI; holder: the store
    Process,      // a child process: ref its pid, other the signal that asks it to end; holder, while it is
                  // being started (ref None), a callable that gives its pid once it is spawned (None before)
    Folder,       // a temporary folder of the package's on this host: ref its path
};

using Id = std::uint64_t;

struct Entry {
    Kind kind;
    py::object holder, ref, other, session_id;
    // The loop the thing belongs to (null when made outside a loop): only
    // compared, never used; cleared when the loop closes or is freed unclosed.
    PyObject *loop = nullptr;
    // Named in a WARNING already (at its loop's close, or by the work that
    // failed to end it): its loop's close does not name it again.
    bool named = false;
    // A Predecessor's snapshot passed the checks of a release (the provider
    // did not deny it is one of its snapshots): only then may the exit
    // delete it. Its ref comes from a token, which anyone can write.
    bool confirmed = false;
    // Written before the call that makes the thing, which has not returned
    // to its caller yet: ref is None until it does.
    bool creating = false;
    // A Snapshot: the token minted for it, and whether it is the successor
    // of a replaced token whose deletion has begun. Such a snapshot is the
    // one state left, so it is never deleted at the exit: it is named
    // whole (its token text).
    py::object token;
    bool survives = false;
    // A Predecessor: the Snapshot entries of the successors that replace it.
    std::vector<Id> successors;
};

// Writes an entry for the running loop (if any); 0 is never an id.
Id add(Kind kind, py::object holder, py::object ref, py::object other, py::object session_id);
// Writes an entry before the outside call that makes the thing (`creating`,
// ref None); `created` gives it the thing's id once the call returned.
Id add_intent(Kind kind, py::object holder, py::object session_id);
void created(Id id, py::object ref);
// The thing is gone or in the caller's hands. Unknown ids (0, closed
// already) are ignored.
void close_entry(Id id);
// The entry, or null once closed. The handle keeps it alive: code that
// runs Python while holding it (another thread may close the entry then)
// reads and writes an entry that may have left the ledger, which changes
// nothing, rather than freed memory.
std::shared_ptr<Entry> find(Id id);
// The first entry of `kind` held by `holder` whose creation is under way and
// has no id yet, or null.
std::shared_ptr<Entry> creating_of(Kind kind, py::handle holder);
// The ledger's Id of the first entry of `kind` whose `ref` (the thing's own
// id: a snapshot's reference, a URI, a pid) equals `ref`, or 0.
Id find_ref(Kind kind, py::handle ref);
// Closes the entries of `kind` whose `ref` equals `ref`: the snapshot or
// the document they name was deleted, or a token names it now.
void close_ref(Kind kind, py::handle ref);
// Marks the Predecessor entries whose snapshot is `ref` as confirmed: a
// release's checks passed and its deletion begins. Their successors survive
// from now on, whatever ends.
void confirm_ref(py::handle ref);
// The Predecessor entry `id` is deleted (or its deletion has begun through a
// release that confirms nothing): its successors survive.
void successors_survive(Id id);

// What the runner does with an entry that outlives its loop (named once,
// when the loop closes) or the process (tried once more through `holder`
// within `seconds_left`, else named).
using LoopReport = void (*)(Entry &entry);
using ExitReport = void (*)(Entry &entry, double seconds_left);
// Names an entry at the exit without trying it, saying why (`reason`).
using ExitName = void (*)(Entry &entry, const char *reason);
void set_reports(LoopReport at_loop_close, ExitReport at_exit, ExitName name_at_exit);

// Runs `awaitable` on the running loop as a shielded task of the runner's
// (agent/runner_ledger.cpp): no caller's cancellation reaches it, the end of
// its loop carries it through, and it ends within `limit` seconds. For the
// modules below the runner (a store that deletes what a save left behind),
// which registers the way it is done (set_shielded_runner) when it loads with the
// package. Returns the task.
py::object run_shielded(py::object awaitable, double limit);
using ShieldedRunner = py::object (*)(py::object awaitable, double limit);
void set_shielded_runner(ShieldedRunner shielded_runner);

// A child process of this one (a Process entry's pid), as far as the
// operating system tells: only a process whose parent is this process is
// ever signalled, so a pid that was reused by another process is left alone.
// end_child: asks a living child to end with `signal`; whether one was asked.
bool end_child(long pid, int signal);
// Waits (without the interpreter lock held by the caller) until the child is
// gone or a zombie; whether it is.
bool await_child_end(long pid, double seconds);
// Kills a child that is still running (SIGKILL), and the processes it
// started (a browser its driver launched would outlive it). True when no
// such child runs (gone already, a zombie, or not ours), else whether the
// SIGKILL was sent to it: it may still be running when this returns.
bool kill_child(long pid);

// In a child made by fork(): the entries are the parent's, which deals with
// them itself; the child drops them unread.
void forget_inherited();

// The interpreter exits: every entry in the ledger as the pass begins leaves
// it and goes through the exit report, within `bound` seconds for all of
// them together (one written during the pass is left to the process's end).
// Only the first call does anything. An interruption (Ctrl-C, SystemExit from a provider's hook)
// ends the entry it lands in: that one and every one not yet tried are
// named, then it is raised again.
void exit_pass(double bound);

}  // namespace mrcu::ledger
