// The xdotool command lines of the desktop providers' pointer and key input.
// Each function returns the text of one command; the provider runs it through
// its own command runner (and adds what its runner needs, such as DISPLAY).
// What differs between the providers is a parameter, named where it is
// called. Points come in as "X Y" text of checked whole numbers; text and key
// names from outside are quoted here for the shell. Header-only: it is no
// module of its own, only the part of sandbox.e2b and sandbox.opensandbox
// that both send.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirel_computer_use/sandbox/base.hpp"

namespace mrcu::sandbox::xdotool {

// The buttons by name, for a provider that shows its table.
inline constexpr std::pair<std::string_view, int> kButtons[] = {{"left", 1}, {"middle", 2}, {"right", 3}};

// The X button of a button name: "right" 3, "middle" 2, anything else 1.
inline int button_number(std::string_view name) {
    for (const auto &[known, number] : kButtons)
        if (name == known) return number;
    return 1;
}

// "xdotool mousemove X Y".
inline std::string move(const std::string &at) { return "xdotool mousemove " + at; }

// A move to the point and one click of the button.
inline std::string click(const std::string &at, int button) { return move(at) + " click " + std::to_string(button); }

// " click --repeat N[ --delay MS] BUTTON"
inline std::string repeated_click(long times, std::optional<int> delay_ms, int button) {
    std::string out = " click --repeat " + std::to_string(times);
    if (delay_ms) out += " --delay " + std::to_string(*delay_ms);
    return out + " " + std::to_string(button);
}

struct DoubleClick {
    // The pause xdotool makes between the two clicks; none leaves xdotool's own.
    std::optional<int> delay_ms;
};

// A move to the point and two clicks of the left button.
inline std::string double_click(const std::string &at, DoubleClick how) { return move(at) + repeated_click(2, how.delay_ms, 1); }

struct Scroll {
    // Whether the horizontal amount is sent (buttons 6 and 7) or dropped.
    bool horizontal;
    // The pause between notches; none leaves xdotool's own.
    std::optional<int> delay_ms;
};

// A move to the point, then the wheel: positive vertical notches up (button
// 4), negative down (5); positive horizontal right (7), negative left (6). An
// amount of zero sends no click.
inline std::string scroll(const std::string &at, long vertical, long horizontal, Scroll how) {
    std::string cmd = move(at);
    if (vertical != 0) cmd += repeated_click(std::labs(vertical), how.delay_ms, vertical > 0 ? 4 : 5);
    if (how.horizontal && horizontal != 0) cmd += repeated_click(std::labs(horizontal), how.delay_ms, horizontal > 0 ? 7 : 6);
    return cmd;
}

// The left button pressed at `from` and moved to `to` (no move when they are
// the same point); the release is a command of its own (button("mouseup")).
inline std::string press_and_move(const std::string &from, const std::string &to) {
    std::string cmd = move(from) + " mousedown 1";
    if (to != from) cmd += " mousemove " + to;
    return cmd;
}

// "xdotool mousedown 1" or "xdotool mouseup 1" (verb is one of the two).
inline std::string button(std::string_view verb) { return "xdotool " + std::string(verb) + " 1"; }

// The same after a move to the point, in one command.
inline std::string button_at(const std::string &at, std::string_view verb) { return move(at) + " " + std::string(verb) + " 1"; }

// Typing of outside text: one shell-quoted argument after "--".
inline std::string type(const std::string &text, int delay_ms) {
    return "xdotool type --delay " + std::to_string(delay_ms) + " --clearmodifiers -- " + shell_quote(text);
}

// A key combination of checked X key names ("ctrl+Return"): one
// single-quoted argument after "--".
inline std::string key(const std::string &combo) { return "xdotool key -- " + shell_single_quote(combo); }

}  // namespace mrcu::sandbox::xdotool
