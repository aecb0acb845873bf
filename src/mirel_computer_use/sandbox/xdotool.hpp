// The xdotool command lines of the desktop providers' pointer and key input.
// Each function returns the text of one command; the provider runs it through
// its own command runner (and adds what its runner needs, such as DISPLAY).
// What differs between the providers is a parameter, named where it is
// called. Points come in as "X Y" text of checked whole numbers; text and key
// names from outside are quoted here for the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mrcu::sandbox::xdotool {

// The X button of a button name: "right" 3, "middle" 2, anything else 1.
int button_number(std::string_view name);

// The buttons by name, for a provider that shows its table.
inline constexpr std::pair<std::string_view, int> kButtons[] = {{"left", 1}, {"middle", 2}, {"right", 3}};

// "xdotool mousemove X Y".
std::string move(const std::string &at);

// A move to the point and one click of the button.
std::string click(const std::string &at, int button);

struct DoubleClick {
    // The pause xdotool makes between the two clicks; none leaves xdotool's own.
    std::optional<int> delay_ms;
};

// A move to the point and two clicks of the left button.
std::string double_click(const std::string &at, DoubleClick how);

struct Scroll {
    // Whether the horizontal amount is sent (buttons 6 and 7) or dropped.
    bool horizontal;
    // The pause between notches; none leaves xdotool's own.
    std::optional<int> delay_ms;
};

// A move to the point, then the wheel: positive vertical notches up (button
// 4), negative down (5); positive horizontal right (7), negative left (6). An
// amount of zero sends no click.
std::string scroll(const std::string &at, long vertical, long horizontal, Scroll how);

// The left button pressed at `from` and moved to `to` (no move when they are
// the same point); the release is a command of its own (button("mouseup")).
std::string press_and_move(const std::string &from, const std::string &to);

// "xdotool mousedown 1" or "xdotool mouseup 1" (verb is one of the two).
std::string button(std::string_view verb);

// The same after a move to the point, in one command.
std::string button_at(const std::string &at, std::string_view verb);

// Typing of outside text: one shell-quoted argument after "--".
std::string type(const std::string &text, int delay_ms);

// A key combination of checked X key names ("ctrl+Return"): one
// single-quoted argument after "--".
std::string key(const std::string &combo);

}  // namespace mrcu::sandbox::xdotool
