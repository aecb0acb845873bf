// mirel_computer_use._setup: the `mirel-computer-use-setup` console command.
//
// It runs Playwright's own installer for Chromium as a child of the running
// interpreter (so the browser lands where that interpreter's playwright
// package looks for it) and reports the outcome through the exit status.
// `--help` is answered before anything else, so asking what the command does
// never starts a download; any other argument is refused the same way.
#include <string>

#include "binding/function.hpp"
#include "binding/imports.hpp"
#include "binding/modules.hpp"

namespace mrcu::setup {
namespace {

constexpr const char *kModule = "mirel_computer_use._setup";
constexpr const char *kCommand = "mirel-computer-use-setup";

constinit ImportedName argparse_parser{"argparse", "ArgumentParser"};
constinit ImportedName argparse_raw_formatter{"argparse", "RawDescriptionHelpFormatter"};

// Where Playwright cannot download its browser build (Debian among others),
// the checkout's script links the distribution's Chromium and ffmpeg where
// Playwright looks for them.
constexpr const char *kDebianRoute = "Where Playwright cannot download its browser (on Debian, for example), run\n"
                                     "scripts/wire-playwright-browsers from the mirel-computer-use source checkout instead:\n"
                                     "it links Debian's chromium and ffmpeg packages into Playwright's browsers path.";

constexpr const char *kDescription = "Installs the Chromium build that session recording uses, by running Playwright's own\n"
                                     "installer (python -m playwright install chromium) with this interpreter. Needs the\n"
                                     "recording extra: pip install --no-build-isolation '.[recording]' in the source checkout.\n\n";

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

// --help prints the usage and ends with status 0; an argument the command
// does not take ends it with argparse's usage error (status 2). Either way
// nothing is installed.
void parse_arguments() {
    py::object parser = argparse_parser()(py::arg("prog") = kCommand, py::arg("description") = std::string(kDescription) + kDebianRoute,
                                          py::arg("formatter_class") = argparse_raw_formatter());
    py::list argv = py::list(imp::sys().attr("argv"));
    parser.attr("parse_args")(argv[py::slice(1, py::len(argv), 1)]);
}

py::object install_browsers() {
    parse_arguments();
    try {
        py::module_::import("playwright");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        say("stderr", "playwright is not installed.");
        say("stderr", install_hint("recording"));
        exit_with(1);
    }
    say("stdout", "Installing Playwright Chromium browsers...");
    // Flush whatever else is pending too, so nothing is interleaved with the
    // child's output.
    imp::sys().attr("stderr").attr("flush")();

    py::object executable = imp::sys().attr("executable");
    py::list argv;
    for (py::object part : {executable, py::object(py::str("-m")), py::object(py::str("playwright")), py::object(py::str("install")),
                            py::object(py::str("chromium"))}) {
        argv.append(part);
    }
    long status = imp::subprocess_run()(argv).attr("returncode").cast<long>();
    if (status != 0) {
        // An installer killed by signal N reports -N; exit as a shell would
        // report it (128 + N), since a negative status is not an exit status.
        if (status < 0) status = 128 - status;
        say("stderr", "playwright install chromium failed (exit code " + std::to_string(status) + ").");
        say("stderr", kDebianRoute);
        exit_with(status);
    }
    say("stdout", "Playwright Chromium browsers installed successfully.");
    return py::none();
}

void init_module(py::module_ &m) {
    m.doc() = "The mirel-computer-use-setup command that installs the recording browser.";
    def(m, "install_browsers", install_browsers, {},
        "Install Playwright's Chromium for session recording (the mirel-computer-use-setup command).\n\n"
        "Reads sys.argv: --help prints the usage and exits without installing.");
}

}  // namespace
}  // namespace mrcu::setup

MRCU_MODULE(mrcu::setup::kModule, mrcu::setup::init_module);
