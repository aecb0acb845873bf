// mirel_computer_use._setup: the `mirel-computer-use-setup` console command.
//
// It runs Playwright's own installer for Chromium as a child of the running
// interpreter (so the browser lands where that interpreter's playwright
// package looks for it) and reports the outcome through the exit status.
#include <string>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::setup {
namespace {

constexpr const char *kModule = "mirel_computer_use._setup";

// One line on sys.stdout or sys.stderr, flushed: the installer child writes
// to the same file descriptors, and our lines must come before and after its
// output, not wherever the buffer happens to be flushed.
void say(const char *stream, const std::string &text) {
    py::object file = imp::sys().attr(stream);
    imp::builtins_print()(text, py::arg("file") = file, py::arg("flush") = true);
}

[[noreturn]] void exit_with(long status) {
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
}

py::object install_browsers() {
    try {
        py::module_::import("playwright");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        say("stderr", "playwright is not installed.");
        say("stderr", "Install it with:  pip install 'mirel-computer-use[recording]'");
        exit_with(1);
    }
    say("stdout", "Installing Playwright Chromium browsers...");
    // Flush whatever else is pending too, so nothing is interleaved with the
    // child's output.
    imp::sys().attr("stderr").attr("flush")();

    py::object executable = imp::sys().attr("executable");
    py::list argv;
    for (py::object part : {executable, py::object(py::str("-m")), py::object(py::str("playwright")),
                            py::object(py::str("install")), py::object(py::str("chromium"))}) {
        argv.append(part);
    }
    long status = imp::subprocess_run()(argv).attr("returncode").cast<long>();
    if (status != 0) {
        // An installer killed by signal N reports -N; exit as a shell would
        // report it (128 + N), since a negative status is not an exit status.
        if (status < 0) status = 128 - status;
        say("stderr", "playwright install chromium failed (exit code " + std::to_string(status) + ").");
        exit_with(status);
    }
    say("stdout", "Playwright Chromium browsers installed successfully.");
    return py::none();
}

void init_module(py::module_ &m) {
    m.doc() = "The mirel-computer-use-setup command that installs the recording browser.";
    def(m, "install_browsers", install_browsers, {},
        "Install Playwright's Chromium for session recording (the mirel-computer-use-setup command).");
}

}  // namespace
}  // namespace mrcu::setup

MRCU_MODULE(mrcu::setup::kModule, mrcu::setup::init_module);
