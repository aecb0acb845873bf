// The xdotool command lines both desktop providers send (see xdotool.hpp).
#include "mirel_computer_use/sandbox/xdotool.hpp"

#include <cstdlib>

#include "mirel_computer_use/sandbox/base.hpp"

namespace mrcu::sandbox::xdotool {

// The match is exact and case-sensitive, so "Right" finds no entry and falls through to the left
// button.
int button_number(std::string_view name) {
    for (const auto &[known, number] : kButtons)
        if (name == known) return number;
    return 1;
}

std::string move(const std::string &at) { return "xdotool mousemove " + at; }

std::string click(const std::string &at, int button) { return move(at) + " click " + std::to_string(button); }

namespace {
// " click --repeat N[ --delay MS] BUTTON"
std::string repeated_click(long times, std::optional<int> delay_ms, int button) {
    // The leading space lets the result be appended straight to a move() command, so pointer move
    // and clicks run as one xdotool call.
    std::string out = " click --repeat " + std::to_string(times);
    if (delay_ms) out += " --delay " + std::to_string(*delay_ms);
    return out + " " + std::to_string(button);
}
}  // namespace

std::string double_click(const std::string &at, DoubleClick how) { return move(at) + repeated_click(2, how.delay_ms, 1); }

std::string scroll(const std::string &at, long vertical, long horizontal, Scroll how) {
    std::string cmd = move(at);
    // The sign only picks the button and labs() gives the repeat count: vertical -3 without a
    // delay appends " click --repeat 3 5".
    if (vertical != 0) cmd += repeated_click(std::labs(vertical), how.delay_ms, vertical > 0 ? 4 : 5);
    if (how.horizontal && horizontal != 0) cmd += repeated_click(std::labs(horizontal), how.delay_ms, horizontal > 0 ? 7 : 6);
    return cmd;
}

std::string press_and_move(const std::string &from, const std::string &to) {
    std::string cmd = move(from) + " mousedown 1";
    // Points are compared as text, so equal points must be spelled the same way for the move to be
    // left out.
    if (to != from) cmd += " mousemove " + to;
    return cmd;
}

std::string button(std::string_view verb) { return "xdotool " + std::string(verb) + " 1"; }

std::string button_at(const std::string &at, std::string_view verb) { return move(at) + " " + std::string(verb) + " 1"; }

std::string type(const std::string &text, int delay_ms) {
    // The "--" ends option parsing, so text that starts with a dash is typed and not read as an
    // option.
    return "xdotool type --delay " + std::to_string(delay_ms) + " --clearmodifiers -- " + shell_quote(text);
}

std::string key(const std::string &combo) { return "xdotool key -- " + shell_single_quote(combo); }

}  // namespace mrcu::sandbox::xdotool
