// mirel_computer_use.sandbox.base, continued: what the desktop sends. The
// bounded read every provider takes a file, a screenshot's capture and a
// command's output through, and the checks of a screenshot before anything
// decodes it. base.cpp holds the interface itself and the module.
#include <array>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "binding/common_names.hpp"
#include "binding/imports.hpp"
#include "binding/names.hpp"
#include "binding/scope_exit.hpp"
#include "mirel_computer_use/config.hpp"
#include "mirel_computer_use/errors.hpp"
#include "mirel_computer_use/sandbox/base.hpp"
#include "mirel_computer_use/sandbox/provider.hpp"

namespace mrcu::sandbox {
using namespace mrcu::names;

// -- limits ---------------------------------------------------------------------

long long max_file_bytes(py::handle config) {
    PyObject *value = nullptr;
    if (get_optional_attr(config.ptr(), config::settings::max_retrieved_file_bytes.name().ptr(), &value) < 0) throw py::error_already_set();
    py::object limit = py::reinterpret_steal<py::object>(value);
    if (!limit || limit.is_none()) return config::kDefaultMaxRetrievedFileBytes;
    return limit.cast<long long>();
}

void provider::keep_settings(py::handle self, py::handle config) { provider::settings_of(self).max_file_bytes = max_file_bytes(config); }

double read_seconds(double request_seconds, long long limit) {
    // A limit no download reaches in a lifetime still gives a bound a clock
    // can add.
    constexpr double kLongest = 30.0 * 24 * 3600;
    return std::min(kLongest, std::max(0.0, request_seconds) + static_cast<double>(std::max(0LL, limit)) / (1 << 20));
}

// -- command output -------------------------------------------------------------

namespace {

// The bytes of a piece of output: a str as UTF-8 (a lone surrogate as its
// escape), anything else through its buffer.
std::string piece_bytes(py::handle piece) {
    if (PyUnicode_Check(piece.ptr())) return utf8_of(piece);
    Py_buffer view;
    if (PyObject_GetBuffer(piece.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    std::string out(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

// How many bytes the desktop sent for `bytes`, the UTF-8 of a piece of
// text: the SDKs decode output with replacement, so a byte that was no
// UTF-8 arrives as U+FFFD, three bytes here, and is counted as the one it
// was at least. Binary output counts as what it was, not three times that.
std::size_t sent_bytes(const std::string &bytes, bool text) {
    if (!text) return bytes.size();
    constexpr std::string_view kReplacement("\xef\xbf\xbd");
    std::size_t replaced = 0;
    for (std::size_t at = bytes.find(kReplacement); at != std::string::npos; at = bytes.find(kReplacement, at + kReplacement.size()))
        ++replaced;
    return bytes.size() - 2 * replaced;
}

}  // namespace

bool CommandOutput::add(py::handle piece, bool error_stream) {
    const std::string bytes = piece_bytes(piece);
    std::string &kept = kept_[error_stream ? 1 : 0];
    // The tail and its cut are counted in the text's own bytes, the limit in
    // what the desktop sent.
    seen_[error_stream ? 1 : 0] += bytes.size();
    total_ += sent_bytes(bytes, PyUnicode_Check(piece.ptr()));
    if (bytes.size() >= kCommandOutputKept) {
        kept.assign(bytes, bytes.size() - kCommandOutputKept, kCommandOutputKept);
    } else {
        kept += bytes;
        if (kept.size() > kCommandOutputKept) kept.erase(0, kept.size() - kCommandOutputKept);
    }
    return !over();
}

py::str CommandOutput::text(bool error_stream, bool marked) const {
    const std::string &kept = kept_[error_stream ? 1 : 0];
    const std::uint64_t seen = seen_[error_stream ? 1 : 0];
    std::size_t start = 0;
    // A tail that lost its start may begin inside a character.
    if (seen > kept.size())
        while (start < kept.size() && (static_cast<unsigned char>(kept[start]) & 0xc0) == 0x80) ++start;
    PyObject *decoded = PyUnicode_DecodeUTF8(kept.data() + start, static_cast<Py_ssize_t>(kept.size() - start), "replace");
    if (!decoded) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(decoded);
    if (!marked || seen == kept.size() - start) return text;
    return py::str("[" + std::to_string(seen - (kept.size() - start)) + " earlier bytes cut]\n") + text;
}

void refuse_command_output() {
    raise(errors::DesktopError, "the command's output passed " + std::to_string(kCommandOutputLimit) +
                                    " bytes, more than a desktop command may send; the command was ended");
}

// -- downloads ------------------------------------------------------------------

namespace {
// The first room of a download whose size is not known.
constexpr std::size_t kFirstRoom = 256 * 1024;
}  // namespace

Intake::Intake(long long limit, double seconds, long long expected)
    : limit_(static_cast<std::size_t>(std::max(0LL, limit))),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)))) {
    // One byte past the limit is enough to know it was passed; one past the
    // expected size, to know the file grew.
    const std::size_t most = limit_ + 1;
    reserve(expected >= 0 ? std::min(most, static_cast<std::size_t>(expected) + 1) : std::min(most, kFirstRoom));
}

void Intake::reserve(std::size_t room) {
    if (!data_) {
        data_ = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room)));
        if (!data_) throw py::error_already_set();
        return;
    }
    // Resizing is allowed while this is the object's one reference, which it
    // is until bytes() hands it over. The allocator moves a large block by
    // remapping its pages, not by copying them.
    PyObject *raw = data_.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(room)) < 0) throw py::error_already_set();
    data_ = py::reinterpret_steal<py::object>(raw);
}

bool Intake::take(py::handle chunk) {
    Py_buffer view;
    if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    ScopeExit released([&] { PyBuffer_Release(&view); });
    const std::size_t most = limit_ + 1;
    const std::size_t size = std::min(static_cast<std::size_t>(view.len), most - size_);
    if (size == 0) return size_ <= limit_;
    const std::size_t room = data_ ? static_cast<std::size_t>(PyBytes_GET_SIZE(data_.ptr())) : 0;
    if (size_ + size > room) reserve(std::min(most, std::max({size_ + size, room * 2, kFirstRoom})));
    std::memcpy(PyBytes_AS_STRING(data_.ptr()) + size_, view.buf, size);
    size_ += size;
    return size_ <= limit_;
}

py::bytes Intake::bytes() {
    if (!data_) return py::bytes();
    if (static_cast<std::size_t>(PyBytes_GET_SIZE(data_.ptr())) != size_) reserve(size_);
    size_ = 0;
    return py::reinterpret_steal<py::bytes>(data_.release());
}

double Intake::remaining() const {
    return std::max(0.0, std::chrono::duration<double>(deadline_ - std::chrono::steady_clock::now()).count());
}

namespace {

// What the desktop's stat says of a path, following links.
struct FileFacts {
    std::string type;  // stat's %F: "regular file", "fifo", "character special file", ...
    long long size = 0;
    bool regular() const { return type == "regular file" || type == "regular empty file"; }
};

// "stat -L -c '%F %s' -- '<path>'"; nothing when the path is no absolute
// path in text that names a file exactly.
std::optional<std::string> file_facts_command(py::handle path) {
    if (!PyUnicode_Check(path.ptr()) || !has_utf8_form(path)) return std::nullopt;
    std::string text = utf8_of(path);
    // A relative path is resolved by the files service and by a command
    // each from its own directory, which need not be the same one.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
    return "stat -L -c '%F %s' -- " + shell_single_quote(text);
}

// The facts in the last line of the output; nothing when it is not a
// type of lower-case words and a decimal size.
std::optional<FileFacts> file_facts_of(py::handle output) {
    if (!PyUnicode_Check(output.ptr()) || !has_utf8_form(output)) return std::nullopt;
    std::string text = utf8_of(output);
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    if (last == std::string::npos) return std::nullopt;
    const std::size_t line_start = text.find_last_of('\n', last) == std::string::npos ? 0 : text.find_last_of('\n', last) + 1;
    const std::string line = text.substr(line_start, last - line_start + 1);
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size()) return std::nullopt;
    FileFacts facts;
    facts.type = line.substr(0, space);
    if (facts.type.find_first_not_of("abcdefghijklmnopqrstuvwxyz ") != std::string::npos) return std::nullopt;
    for (char c : line.substr(space + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        // A size beyond what a file can have is too large all the same.
        facts.size = facts.size > (LLONG_MAX - 9) / 10 ? LLONG_MAX : facts.size * 10 + (c - '0');
    }
    return facts;
}

std::string pixels(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// `size` reads "<n> bytes" or "more than <n> bytes".
[[noreturn]] void refuse_size(py::handle path, const DesktopRead &read, const std::string &size) {
    if (read.purpose == ReadFor::screenshot)
        raise(errors::DesktopError, "screenshot capture of " + size + " is larger than a PNG image of " +
                                        pixels(read.screen.width, read.screen.height) + " pixels can be; it was not read");
    raise(errors::DesktopError,
          "read_file refused " + repr_of(path) + ": " + size + ", over max_retrieved_file_bytes (" + std::to_string(read.limit) + ")");
}

[[noreturn]] void refuse_kind(py::handle path, const DesktopRead &read, const std::string &type) {
    const std::string article = std::string_view("aeiou").find(type.front()) == std::string_view::npos ? "a " : "an ";
    if (read.purpose == ReadFor::screenshot)
        raise(errors::DesktopError, "screenshot capture is " + article + type + ", not a regular file; it was not read");
    raise(errors::DesktopError, "read_file refused " + repr_of(path) + ": " + article + type + ", not a regular file");
}

}  // namespace

DesktopRead file_read(long long limit, double request_seconds) {
    DesktopRead read;
    read.limit = limit;
    read.seconds = read_seconds(request_seconds, limit);
    return read;
}

DesktopRead capture_read(std::optional<ScreenSize> screen, double request_seconds, std::string capture) {
    DesktopRead read;
    read.purpose = ReadFor::screenshot;
    read.screen = screenshot_bound(screen);
    read.limit = png_byte_limit(read.screen);
    read.seconds = read_seconds(request_seconds, read.limit);
    read.before = std::move(capture);
    return read;
}

void read_timed_out(py::handle path, double seconds) {
    raise(errors::DesktopError,
          "reading " + repr_of(path) + " from the desktop took longer than " + str_of(py::float_(seconds)) + " s; it was given up");
}

Coro read_from_desktop(py::object self, py::object path, DesktopRead read, AskFn ask, DownloadFn download) {
    std::optional<std::string> question = file_facts_command(path);
    std::optional<FileFacts> facts;
    if (!read.before.empty()) {
        std::string command = read.before;
        if (question) command += " && " + *question;
        py::object answer = co_await ask(self, py::str(command));
        facts = file_facts_of(answer);
    } else if (question) {
        Outcome asked = co_await try_await(ask(self, py::str(*question)));
        if (asked) facts = file_facts_of(asked.value());
    }
    if (facts) {
        if (!facts->regular()) refuse_kind(path, read, facts->type);
        if (facts->size > read.limit) refuse_size(path, read, std::to_string(facts->size) + " bytes");
    }
    const long long expected = facts ? facts->size : -1;
    py::object data = co_await download(self, path, read.limit, read.seconds, expected);
    if (data.is_none()) refuse_size(path, read, "more than " + std::to_string(read.limit) + " bytes");
    co_return data;
}

Coro read_capture(py::object self, py::object path, DesktopRead read, AskFn ask, DownloadFn download, RemoveFn remove) {
    Outcome captured = co_await outcome_of(read_from_desktop(self, path, read, ask, download));
    if (!captured && !captured.matches(PyExc_Exception)) captured.rethrow();
    (void)co_await try_await(remove(self, path));
    co_return captured.value();
}

std::optional<ScreenSize> screen_of(py::handle size) {
    if (size.is_none()) return std::nullopt;
    return ScreenSize{size[py::int_(0)].cast<long long>(), size[py::int_(1)].cast<long long>()};
}

Coro check_capture(py::object self, py::object png, py::object size, bool kept, MeasureFn measure) {
    auto view = [&] { return std::string_view(PyBytes_AS_STRING(png.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(png.ptr()))); };
    std::optional<ScreenshotProblem> problem = png_problem(view(), screenshot_bound(screen_of(size)));
    if (problem && problem->kind == ScreenshotProblem::too_large && kept) {
        size = co_await measure(self);
        problem = png_problem(view(), screenshot_bound(screen_of(size)));
    }
    if (problem) raise(errors::DesktopError, problem->message);
    co_return py::none();
}

void check_file_size(py::handle path, py::handle data, long long limit) {
    Py_ssize_t size = PyObject_Size(data.ptr());
    if (size < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    DesktopRead read;
    read.limit = limit;
    if (static_cast<long long>(size) > limit) refuse_size(path, read, std::to_string(size) + " bytes");
}

// -- PNG images -------------------------------------------------------------------

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kIendChunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
// Signature, then the IHDR chunk: length, type, 13 bytes of data, CRC.
constexpr std::size_t kPngHead = 8 + 4 + 4 + 13 + 4;
constexpr std::size_t kSmallestPng = kPngHead + sizeof kIendChunk;
// The longest chunk the format allows.
constexpr std::uint64_t kMaxChunkData = 0x7fffffff;

// The image data stored without compression, filter bytes, chunk headers
// and a megabyte of other chunks: no encoder writes more.
std::uint64_t most_png_bytes(std::uint64_t w, std::uint64_t h, std::uint64_t bits_per_pixel) {
    const std::uint64_t raw = ((w * bits_per_pixel + 7) / 8 + 1) * h;
    return raw + raw / 8 + (std::uint64_t{1} << 20);
}

std::uint32_t big_endian(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Every screenshot's IHDR is checked: a byte at a time through a table
// rather than a bit at a time.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        table[i] = crc;
    }
    return table;
}();

std::uint32_t crc32_of(const unsigned char *p, std::size_t n) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ p[i]) & 0xffu];
    return crc ^ 0xffffffffu;
}

ScreenshotProblem no_png(const std::string &why, std::uint64_t size, const char *unit) {
    return {ScreenshotProblem::not_png, "screenshot produced no PNG image (" + why + "; " + std::to_string(size) + " " + unit + ")"};
}

// The signature and the IHDR chunk (kPngHead bytes), for an image of `size`
// bytes in all.
std::optional<ScreenshotProblem> head_problem(const unsigned char *head, std::uint64_t size, ScreenSize bound, const char *unit) {
    if (std::memcmp(head, kPngSignature, sizeof kPngSignature) != 0) return no_png("no PNG signature", size, unit);
    const unsigned char *chunk = head + 8;
    if (big_endian(chunk) != 13 || std::memcmp(chunk + 4, "IHDR", 4) != 0) return no_png("no IHDR chunk first", size, unit);
    if (crc32_of(chunk + 4, 17) != big_endian(chunk + 21)) return no_png("a damaged IHDR chunk", size, unit);
    const std::uint64_t w = big_endian(chunk + 8), h = big_endian(chunk + 12);
    const unsigned depth = chunk[16], color = chunk[17];
    unsigned channels = 0;
    bool depth_ok = false;
    switch (color) {
    case 0:
        channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
    case 2:
        channels = 3, depth_ok = depth == 8 || depth == 16;
        break;
    case 3:
        channels = 1, depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
    case 4:
        channels = 2, depth_ok = depth == 8 || depth == 16;
        break;
    case 6:
        channels = 4, depth_ok = depth == 8 || depth == 16;
        break;
    default:
        break;
    }
    if (w == 0 || h == 0 || !depth_ok || chunk[18] != 0 || chunk[19] != 0 || chunk[20] > 1)
        return no_png("an IHDR chunk no PNG decoder takes", size, unit);
    if (w > static_cast<std::uint64_t>(bound.width) || h > static_cast<std::uint64_t>(bound.height))
        return ScreenshotProblem{ScreenshotProblem::too_large, "screenshot of " + pixels(w, h) + " pixels is larger than the " +
                                                                   pixels(bound.width, bound.height) +
                                                                   " pixels this screen can show; it was not decoded"};
    // A bound of a screen's sides holds the image to a screen's pixels too;
    // a wider one (a check of the structure alone) takes any size.
    const bool screen_bound = bound.width <= kMaxScreenSide && bound.height <= kMaxScreenSide;
    if (screen_bound && w * h > static_cast<std::uint64_t>(kMaxScreenPixels))
        return ScreenshotProblem{ScreenshotProblem::too_large, "screenshot of " + pixels(w, h) + " pixels is more than the " +
                                                                   std::to_string(kMaxScreenPixels) +
                                                                   " pixels a screenshot may have; it was not decoded"};
    if (size > most_png_bytes(w, h, std::uint64_t{channels} * depth))
        return ScreenshotProblem{ScreenshotProblem::too_large, "screenshot of " + std::to_string(size) + " " + unit +
                                                                   " is larger than a PNG image of " + pixels(w, h) +
                                                                   " pixels can be; it was not decoded"};
    return std::nullopt;
}

constexpr std::array<signed char, 256> kBase64Values = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        values[static_cast<std::size_t>(c)] = static_cast<signed char>(v);
    }
    return values;
}();

int base64_value(unsigned char c) { return kBase64Values[c]; }

// Decodes `in`, base64 of whole groups of which only the last may end in
// one or two '=', into `out` (`room` bytes); false at any other character,
// or when the bytes would not fit.
bool decode_base64_into(std::string_view in, unsigned char *out, std::size_t room) {
    const std::size_t n = in.size();
    if (n % 4 != 0 || n / 4 * 3 < room || n / 4 * 3 - room > 2) return false;
    // Every group but the last holds four alphabet characters: a group at a
    // time, one test for all four (a character outside the alphabet, '='
    // included, has a negative value). The sizes above leave room for them.
    const auto *chars = reinterpret_cast<const unsigned char *>(in.data());
    const std::size_t body = n == 0 ? 0 : n - 4;
    for (std::size_t i = 0; i < body; i += 4) {
        const int a = base64_value(chars[i]), b = base64_value(chars[i + 1]), c = base64_value(chars[i + 2]),
                  d = base64_value(chars[i + 3]);
        if ((a | b | c | d) < 0) return false;
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>((v >> 8) & 0xff);
        out[2] = static_cast<unsigned char>(v & 0xff);
        out += 3;
    }
    room -= body / 4 * 3;
    for (std::size_t i = body; i < n; i += 4) {
        std::uint32_t v = 0;
        int pads = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(in[i + j]);
            int d = base64_value(c);
            if (d < 0) {
                // Padding: only the last one or two characters of the text.
                if (c != '=' || i + 4 != n || j < 2 || (j == 2 && in[n - 1] != '=')) return false;
                d = 0;
                ++pads;
            } else if (pads) {
                return false;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        const std::size_t bytes = 3 - static_cast<std::size_t>(pads);
        if (bytes > room) return false;
        room -= bytes;
        *out++ = static_cast<unsigned char>(v >> 16);
        if (pads < 2) *out++ = static_cast<unsigned char>((v >> 8) & 0xff);
        if (pads < 1) *out++ = static_cast<unsigned char>(v & 0xff);
    }
    return room == 0;
}

// Decodes whole groups of four characters; `in` holds only alphabet
// characters and padding at its very end (checked before: it decodes).
std::string base64_decoded(std::string_view in) {
    const std::size_t pads = in.ends_with("==") ? 2 : in.ends_with('=') ? 1 : 0;
    std::string out(in.size() / 4 * 3 - std::min(pads, in.size() / 4 * 3), '\0');
    decode_base64_into(in, reinterpret_cast<unsigned char *>(out.data()), out.size());
    return out;
}

// The characters of `text` are base64 of whole groups: its alphabet, and,
// when it is the whole text (not only its start), at most two '=' at its
// very end.
bool base64_text(std::string_view text, bool whole) {
    if (text.size() % 4 != 0) return false;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (base64_value(c) >= 0) continue;
        if (whole && c == '=' && i + 2 >= n && (i + 1 == n || text[n - 1] == '=')) continue;
        return false;
    }
    return true;
}

// An image's bytes read where the walk needs them: the bytes themselves,
// or base64 text of them, of which only the groups holding the bytes asked
// for are decoded (a chunk walk reads a few bytes per chunk).
struct ImageBytes {
    std::string_view data;
    bool base64 = false;
    std::uint64_t size = 0;  // in bytes, decoded

    // `n` bytes from `at`, which lie within `size`.
    std::string read(std::uint64_t at, std::size_t n) const {
        if (!base64) return std::string(data.substr(at, n));
        const std::uint64_t first = at / 3, last = (at + n - 1) / 3;
        std::string decoded = base64_decoded(data.substr(first * 4, (last - first + 1) * 4));
        return decoded.substr(at - first * 3, n);
    }
};

const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The whole image, chunk by chunk: the head (unless the caller checked it
// already), then every chunk's length within the data, no second IHDR, and
// IEND closing the data exactly.
std::optional<ScreenshotProblem> walk_problem(const ImageBytes &image, ScreenSize bound, const char *unit, bool head_checked = false) {
    const std::uint64_t size = image.size;
    if (size < kSmallestPng) return no_png(size == 0 ? "nothing" : "too short", size, unit);
    if (!head_checked) {
        const std::string head = image.read(0, kPngHead);
        if (auto problem = head_problem(bytes_of(head), size, bound, unit)) return problem;
    }
    bool image_data = false;
    for (std::uint64_t at = kPngHead;;) {
        if (size - at < 12) return no_png("no IEND chunk at its end: cut short", size, unit);
        const std::string header = image.read(at, 8);
        const std::uint64_t length = big_endian(bytes_of(header));
        if (!std::all_of(header.begin() + 4, header.end(), is_ascii_letter))
            return no_png("a chunk whose type is no four letters", size, unit);
        if (length > kMaxChunkData) return no_png("a chunk longer than PNG allows", size, unit);
        if (size - at - 12 < length) return no_png("no IEND chunk at its end: cut short", size, unit);
        if (header.compare(4, 4, "IHDR") == 0) return no_png("more than one IHDR chunk", size, unit);
        if (header.compare(4, 4, "IDAT") == 0) image_data = true;
        if (header.compare(4, 4, "IEND") == 0) {
            if (at + 12 + length != size) return no_png("data after its IEND chunk", size, unit);
            if (image.read(at, 12) != std::string_view(reinterpret_cast<const char *>(kIendChunk), sizeof kIendChunk))
                return no_png("a damaged IEND chunk", size, unit);
            if (!image_data) return no_png("no IDAT chunk", size, unit);
            return std::nullopt;
        }
        at += 12 + length;
    }
}

}  // namespace

long long png_byte_limit(ScreenSize bound) {
    const std::uint64_t most = most_png_bytes(static_cast<std::uint64_t>(bound.width), static_cast<std::uint64_t>(bound.height), 32);
    // The pixels of the largest screen, laid out as an 8K display's.
    static const std::uint64_t largest = most_png_bytes(7680, kMaxScreenPixels / 7680, 32);
    return static_cast<long long>(std::min(most, largest));
}

std::optional<ScreenshotProblem> png_problem(std::string_view data, ScreenSize bound) {
    ImageBytes image;
    image.data = data;
    image.size = data.size();
    return walk_problem(image, bound, "bytes");
}

std::optional<ScreenshotProblem> png_base64_problem(py::handle text, ScreenSize bound, py::object *decoded) {
    std::string_view chars;
    Py_buffer view{};
    bool have_view = false;
    if (PyUnicode_Check(text.ptr())) {
        if (!PyUnicode_IS_ASCII(text.ptr()))
            return ScreenshotProblem{ScreenshotProblem::not_base64, "screenshot gave text that is no base64"};
        chars = std::string_view(static_cast<const char *>(PyUnicode_DATA(text.ptr())),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    } else if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr())) {
        if (PyObject_GetBuffer(text.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
        have_view = true;
        chars = std::string_view(static_cast<const char *>(view.buf), static_cast<std::size_t>(view.len));
    } else {
        std::string got = text.is_none() ? std::string("None") : "a value of type " + type_name(text);
        return ScreenshotProblem{ScreenshotProblem::not_base64, "screenshot gave " + got + ", not base64 text of a PNG image"};
    }
    ScopeExit released([&] {
        if (have_view) PyBuffer_Release(&view);
    });
    const char *unit = "bytes once decoded";
    if (chars.empty()) return no_png("nothing", 0, unit);
    constexpr std::size_t kHeadChars = (kPngHead + 2) / 3 * 4;  // 44: whole groups holding the head
    auto no_base64 = [&] {
        return ScreenshotProblem{ScreenshotProblem::not_base64,
                                 "screenshot gave text that is no base64 (" + std::to_string(chars.size()) + " characters)"};
    };
    if (chars.size() % 4 != 0 || !base64_text(chars.substr(0, std::min(chars.size(), kHeadChars)), chars.size() <= kHeadChars))
        return no_base64();
    const std::size_t pads = (chars.back() == '=') + (chars.size() > 1 && chars[chars.size() - 2] == '=');
    ImageBytes image;
    image.data = chars;
    image.base64 = true;
    image.size = chars.size() / 4 * 3 - pads;
    if (image.size < kSmallestPng) {
        if (!base64_text(chars, true)) return no_base64();
        return no_png("too short", image.size, unit);
    }
    std::string head = base64_decoded(chars.substr(0, kHeadChars));
    if (auto problem = head_problem(bytes_of(head), image.size, bound, unit)) return problem;
    // Only now the whole text, whose length the head has bounded.
    if (!decoded) {
        if (!base64_text(chars, true)) return no_base64();
        return walk_problem(image, bound, unit, true);
    }
    py::object bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(image.size)));
    if (!bytes) throw py::error_already_set();
    char *raw = PyBytes_AS_STRING(bytes.ptr());
    if (!decode_base64_into(chars, reinterpret_cast<unsigned char *>(raw), static_cast<std::size_t>(image.size))) return no_base64();
    ImageBytes plain;
    plain.data = std::string_view(raw, static_cast<std::size_t>(image.size));
    plain.size = image.size;
    if (auto problem = walk_problem(plain, bound, unit, true)) return problem;
    *decoded = std::move(bytes);
    return std::nullopt;
}

// -- screenshots of any provider ------------------------------------------------------

namespace {

// The screen sizes of the sandboxes whose screenshots were checked, kept
// with the sandbox object (weakly: the entry goes with it). A size is kept
// as one int, width above the low 32 bits and height in them: an int is
// nothing the collector tracks, where a tuple made at a run's first
// screenshot would count toward its next collection for every live run.
constinit ImportedName known_screens{"mirel_computer_use.sandbox.base", "_SCREENS"};

constexpr int kScreenShift = 32;

std::optional<ScreenSize> kept_screen(py::handle sandbox) {
    try {
        py::object kept = known_screens().attr("get")(sandbox);
        if (kept.is_none()) return std::nullopt;
        const long long packed = kept.cast<long long>();
        return ScreenSize{packed >> kScreenShift, packed & ((1LL << kScreenShift) - 1)};
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // an object that cannot be referred to weakly: nothing kept
    }
    return std::nullopt;
}

void keep_screen(py::handle sandbox, ScreenSize size) {
    try {
        known_screens()[sandbox] = py::int_((size.width << kScreenShift) | size.height);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
}

// The sandbox's screen, measured now; none when get_dimensions() failed
// with anything but DesktopError (which goes to the caller, as does a size
// that is none).
Coro measured_screen(py::object sandbox, OwnScreen own) {
    Outcome asked = co_await try_await(call_method(sandbox, n_get_dimensions));
    if (!asked) {
        if (!asked.matches(PyExc_Exception) || asked.matches(errors::DesktopError)) asked.rethrow();
        co_return py::none();
    }
    ScreenSize size = checked_screen_size(asked.value());
    if (own.sandbox) {
        *own.sandbox = sandbox;
        *own.size = size;
    } else {
        keep_screen(sandbox, size);
    }
    co_return screen_tuple(size);
}

// (kind, message) of what is wrong with the screenshot; when nothing is,
// None, or with `decode` the image's bytes, decoded from exactly the text
// the check accepted.
Coro problem_of(py::object sandbox, py::object text, OwnScreen own, bool decode) {
    std::optional<ScreenSize> screen;
    if (own.sandbox && own.sandbox->is(sandbox)) screen = *own.size;
    else screen = kept_screen(sandbox);
    const bool kept = screen.has_value();
    if (!kept) {
        py::object measured = co_await measured_screen(sandbox, own);
        screen = screen_of(measured);
    }
    py::object image;
    py::object *decoded = decode ? &image : nullptr;
    std::optional<ScreenshotProblem> problem = png_base64_problem(text, screenshot_bound(screen), decoded);
    if (problem && problem->kind == ScreenshotProblem::too_large && kept) {
        py::object measured = co_await measured_screen(sandbox, own);
        screen = screen_of(measured);
        problem = png_base64_problem(text, screenshot_bound(screen), decoded);
    }
    if (!problem) co_return decode ? image : py::object(py::none());
    co_return py::make_tuple(py::int_(static_cast<int>(problem->kind)), py::str(problem->message));
}

}  // namespace

Coro checked_dimensions(py::object sandbox) {
    py::object size = co_await call_method(sandbox, n_get_dimensions);
    ScreenSize checked = checked_screen_size(size);
    keep_screen(sandbox, checked);
    co_return screen_tuple(checked);
}

Coro screenshot_problem(py::object sandbox, py::object text) {
    OwnScreen none{};
    co_return co_await problem_of(std::move(sandbox), std::move(text), none, false);
}

Coro screenshot_problem(py::object sandbox, py::object text, OwnScreen own) {
    co_return co_await problem_of(std::move(sandbox), std::move(text), own, false);
}

Coro screenshot_image(py::object sandbox, py::object text) {
    OwnScreen none{};
    co_return co_await problem_of(std::move(sandbox), std::move(text), none, true);
}

Coro checked_screenshot(py::object sandbox, py::object text) {
    OwnScreen none{};
    py::object problem = co_await problem_of(sandbox, text, none, false);
    if (!problem.is_none()) raise(errors::DesktopError, str_of(problem[py::int_(1)]));
    // Checked base64, so ASCII.
    if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr())) co_return py::object(text.attr("decode")("ascii"));
    co_return text;
}

}  // namespace mrcu::sandbox
